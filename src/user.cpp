#include "orvadevicedb/user.h"

#include <soci/values.h>

#include "orvadbquery/query.h"

namespace ORVALoginService {

User::User() : ctime_(-1), mtime_(-1) {}

User::User(const std::string& id, const std::string& name, const std::string& device)
    : id_(id), name_(name), device_(device), ctime_(-1), mtime_(-1) {}

User::User(const std::string& id, const std::string& name, const std::string& device,
           std::int64_t mtime)
    : id_(id), name_(name), device_(device), ctime_(-1), mtime_(mtime) {}

User::~User() = default;

bool User::IsValid() const { return !id_.empty(); }

Json::Value User::ToJson() {
  Json::Value object(Json::objectValue);
  object["id"] = Json::Value(id_);
  object["name"] = Json::Value(name_);
  object["device"] = Json::Value(device_);
  object["ctime"] = Json::Value(static_cast<Json::Int64>(ctime_));
  object["mtime"] = Json::Value(static_cast<Json::Int64>(mtime_));
  return object;
}

std::vector<std::string> User::GetInsertFields() const { return {"id", "name", "device"}; }

void User::BindUpdateField(orvadbquery::UpdateQuery& query) const {
  query.SetFactory(std::string("id"), id_);
  query.SetFactory(std::string("name"), name_);
  query.SetFactory(std::string("device"), device_);
  if (mtime_ != -1) query.SetFactory(std::string("mtime"), mtime_);
}

void User::soci_FromBase(const soci::values& values) {
  id_ = values.get<std::string>("id");
  name_ = values.get<std::string>("name");
  device_ = values.get<std::string>("device");
  // SOCI delivers SQLite's integers as long long.
  ctime_ = static_cast<std::int64_t>(values.get<long long>("ctime"));
  mtime_ = static_cast<std::int64_t>(values.get<long long>("mtime"));
}

void User::soci_ToBase(soci::values& values, soci::indicator& indicator) const {
  values.set("id", id_, soci::i_ok);
  values.set("name", name_, soci::i_ok);
  values.set("device", device_, soci::i_ok);
  indicator = soci::i_ok;
}

}  // namespace ORVALoginService

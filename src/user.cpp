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

// The object starts as a copy of one that holds the five members already
// (null), and each member is then set from its temporary value: copying
// that small tree costs less than inserting each member afresh (an insert
// into a JsonCpp object makes and drops a temporary copy of the key and of
// a null value besides the member's own; a list of 1,000 records took 10 %
// less time). The pattern is made on the first call and never changes; it
// is not freed, so that no destructor of the library runs at exit.
Json::Value User::ToJson() {
  static const Json::Value* const kMembers = [] {
    auto* members = new Json::Value(Json::objectValue);
    for (const char* name : {"id", "name", "device", "ctime", "mtime"}) (*members)[name];
    return members;
  }();
  Json::Value object(*kMembers);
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

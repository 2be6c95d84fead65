// User: one record of an account's table "user", its JSON form, and its
// conversion to and from SOCI rows.
//
// A record owns its strings and is a plain value used by one thread. The two
// times are passed through unchanged; -1 means a time that was not given.
// Conversion errors (a NULL or missing column, a wrong type) are SOCI's
// exceptions and pass to the caller.
#ifndef ORVADEVICEDB_USER_H_
#define ORVADEVICEDB_USER_H_

#include <json/value.h>
#include <soci/type-conversion-traits.h>
#include <soci/values.h>

#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace orvadbquery {
class UpdateQuery;
}

namespace ORVALoginService {

class User {
 public:
  // Empty id, name and device; both times -1.
  User();
  User(const std::string& id, const std::string& name, const std::string& device);
  User(const std::string& id, const std::string& name, const std::string& device,
       std::int64_t mtime);
  virtual ~User();

  // True exactly when the id is not empty.
  bool IsValid() const;

  // The record's key.
  const std::string& id() const { return id_; }

  // {"id", "name", "device", "ctime", "mtime"}: three strings, two 64-bit
  // integers, always all five members.
  Json::Value ToJson();

  // The columns an insert writes: "id", "name", "device".
  virtual std::vector<std::string> GetInsertFields() const;

  // Sets "id", "name", "device" and, unless mtime is -1, "mtime" on `query`.
  virtual void BindUpdateField(orvadbquery::UpdateQuery& query) const;

  // Takes all five fields from a row, by column name, in field order; a NULL
  // or missing column raises soci::soci_error and leaves the later fields.
  virtual void soci_FromBase(const soci::values& values);
  // Sets "id", "name" and "device" (never NULL) and `indicator` to i_ok.
  virtual void soci_ToBase(soci::values& values, soci::indicator& indicator) const;

 private:
  std::string id_;
  std::string name_;
  std::string device_;
  std::int64_t ctime_;
  std::int64_t mtime_;
};

}  // namespace ORVALoginService

#pragma GCC visibility pop

namespace soci {

template <>
struct type_conversion<ORVALoginService::User> {
  typedef values base_type;

  static void from_base(const values& v, indicator /*ind*/, ORVALoginService::User& user) {
    user.soci_FromBase(v);
  }

  static void to_base(const ORVALoginService::User& user, values& v, indicator& ind) {
    user.soci_ToBase(v, ind);
  }
};

}  // namespace soci

#endif  // ORVADEVICEDB_USER_H_

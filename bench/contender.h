// The contenders of the benchmark: the library, hand-written code on the raw
// SQLite C API (once with SQLite's defaults, once with the file-level
// settings the query library chooses), and SQLiteCpp, each doing one
// operation with the same protocol (open, the per-connection pragmas, "BEGIN
// EXCLUSIVE", one statement, "COMMIT", close).
//
// A contender is bound to one database at construction and holds no
// connection between calls, so it may be used again in a forked child. Calls
// return false on any failure; nothing raises out of them except the library
// contender, which lets the library's exceptions pass as the library does.
#ifndef ORVADEVICEDB_BENCH_CONTENDER_H_
#define ORVADEVICEDB_BENCH_CONTENDER_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// A database of the benchmark: the preference root the SDK stand-in is
// pointed at, and the file the library resolves under it for `account`.
struct Target {
  std::string root;
  std::string account;
  std::string path;
};

class Contender {
 public:
  virtual ~Contender() = default;

  virtual bool Create(const std::string& id, const std::string& name,
                      const std::string& device) = 0;
  virtual bool GetUser(const std::string& id, Json::Value& entry) = 0;
  virtual bool Update(const std::string& id, const std::string& name, const std::string& device,
                      std::int64_t mtime) = 0;
  virtual bool Delete(const std::string& id) = 0;
  // Appends one object per row to `users`.
  virtual bool GetUserList(Json::Value& users) = 0;
  // Opens a session, begins and commits an empty transaction, closes.
  virtual bool EmptySession() = 0;
  // Creates the database from the schema script when it is missing and gives
  // it to the account.
  virtual bool SetupDB() = 0;
};

// One contender of the table: `name` is used in case names, on the command
// line and in the JSON; `label` heads its column.
struct ContenderInfo {
  const char* name;
  const char* label;
  std::unique_ptr<Contender> (*make)(const Target& target);
};

std::unique_ptr<Contender> MakeLibraryContender(const Target& target);
// On SQLite's defaults.
std::unique_ptr<Contender> MakeRawContender(const Target& target);
// With the file-level settings that the query library chooses.
std::unique_ptr<Contender> MakeTunedRawContender(const Target& target);
std::unique_ptr<Contender> MakeSqliteCppContender(const Target& target);

// Every contender, in the order of the table's columns. The first is the
// library, which the ratios compare with each of the others.
inline constexpr ContenderInfo kContenders[] = {
    {"library", "library", MakeLibraryContender},
    {"raw", "raw", MakeRawContender},
    {"tuned", "raw, tuned", MakeTunedRawContender},
    {"sqlitecpp", "SQLiteCpp", MakeSqliteCppContender},
};

// The contender named `name`, or nullptr.
inline const ContenderInfo* FindContender(const std::string& name) {
  for (const ContenderInfo& contender : kContenders) {
    if (name == contender.name) return &contender;
  }
  return nullptr;
}

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_CONTENDER_H_

// The contenders of the benchmark: the library, hand-written code on the raw
// SQLite C API, and SQLiteCpp, each doing one operation with the same
// protocol (open, the three per-connection pragmas, "BEGIN EXCLUSIVE", one
// statement, "COMMIT", close).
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
#include <vector>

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

enum class Kind { kLibrary, kRaw, kSqliteCpp };
constexpr Kind kKinds[] = {Kind::kLibrary, Kind::kRaw, Kind::kSqliteCpp};

const char* KindName(Kind kind);
std::unique_ptr<Contender> MakeContender(Kind kind, const Target& target);

std::unique_ptr<Contender> MakeLibraryContender(const Target& target);
std::unique_ptr<Contender> MakeRawContender(const Target& target);
std::unique_ptr<Contender> MakeSqliteCppContender(const Target& target);

// The per-connection pragmas, the creation pragmas and the schema script
// that the library uses, for the hand-written contenders.
extern const char* const kConnectionPragmas[3];
extern const char* const kCreationPragmas[3];
extern const char kSchemaFile[];
constexpr int kBusyTimeoutMs = 10000;

// The statements of the schema script: split at ';', trimmed, blanks skipped.
bool ReadSchemaStatements(std::vector<std::string>& statements);

}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_CONTENDER_H_

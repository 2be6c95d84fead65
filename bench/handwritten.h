// What the hand-written contenders (raw SQLite, SQLiteCpp) share: the
// statements of each operation, the schema script's statements, the JSON
// object of a row and the setup's flow. Each of them only says how its own
// API runs them; the pragmas and the user table come from the library's
// private header of the protocol, so that every contender speaks the
// library's protocol.
#ifndef ORVADEVICEDB_BENCH_HANDWRITTEN_H_
#define ORVADEVICEDB_BENCH_HANDWRITTEN_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contender.h"
#include "protocol.h"

namespace bench {
namespace handwritten {

using ORVALoginService::protocol::kConnectionPragmas;
using ORVALoginService::protocol::kCreationPragmas;

// How long a connection waits for another one's lock.
constexpr int kBusyTimeoutMs = 10000;

// The transaction around every operation.
constexpr const char kBegin[] = "BEGIN EXCLUSIVE";
constexpr const char kCommit[] = "COMMIT";
constexpr const char kRollback[] = "ROLLBACK";

// The statements of the operations, on the protocol's user table. Their
// parameters: ?1 id, ?2 name, ?3 device (insert); ?1 id (select, delete);
// ?1 name, ?2 device, ?3 mtime, ?4 id (update). A select's columns are the
// record's, in the order of `Column`.
struct Statements {
  std::string insert_user;
  std::string select_user;
  std::string select_users;
  std::string update_user;             // sets the mtime given
  std::string update_user_keep_mtime;  // for mtime -1
  std::string delete_user;
  std::string select_version;  // no parameter; one row of one integer
};
const Statements& Sql();

enum Column { kId, kName, kDevice, kCtime, kMtime };

// The mtime that asks an update to leave the stored one.
constexpr std::int64_t kKeepMtime = -1;

// The row's object, with the members and types the library gives it.
Json::Value UserObject(Json::Value id, Json::Value name, Json::Value device, std::int64_t ctime,
                       std::int64_t mtime);

// The statements of the library's schema script: split at ';', trimmed,
// blanks skipped. False when the script cannot be read.
bool ReadSchemaStatements(std::vector<std::string>& statements);

// SetupDB as the hand-written contenders do it, with the library's outcome:
// a database that exists and holds the schema's version is left alone;
// otherwise `create` makes it (on one connection: the creation pragmas, then
// the schema statements in one exclusive transaction) and it is given to the
// account. `stored_version` gives 0 when there is none.
bool SetupDB(const Target& target, const std::function<int()>& stored_version,
             const std::function<bool(const std::vector<std::string>& schema)>& create);

}  // namespace handwritten
}  // namespace bench

#endif  // ORVADEVICEDB_BENCH_HANDWRITTEN_H_

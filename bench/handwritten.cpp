/*
 * Builds the SQL texts, the row objects and the setup flow that the hand-written contenders run
 * through their own APIs. Sql() hands out one shared set of statements. SetupDB is driven by two
 * callbacks, one telling the stored version and the other making the database from the parsed
 * schema, and it decides whether and when each runs.
 */
#include "handwritten.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "orvadevicedb/setup.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace bench {
namespace handwritten {
namespace {

using ORVALoginService::protocol::kUserTable;

Statements MakeStatements() {
  const std::string table = kUserTable;
  const std::string columns = "id, name, device, ctime, mtime";
  Statements sql;
  sql.insert_user = "INSERT INTO " + table + " (id, name, device) VALUES (?1, ?2, ?3)";
  sql.select_user = "SELECT " + columns + " FROM " + table + " WHERE id = ?1";
  sql.select_users = "SELECT " + columns + " FROM " + table;
  sql.update_user = "UPDATE " + table + " SET name = ?1, device = ?2, mtime = ?3 WHERE id = ?4";
  // The id stays ?4 though ?3 is absent, so a caller binds name, device and id at the same
  // positions for both updates and only leaves out the mtime.
  sql.update_user_keep_mtime = "UPDATE " + table + " SET name = ?1, device = ?2 WHERE id = ?4";
  sql.delete_user = "DELETE FROM " + table + " WHERE id = ?1";
  sql.select_version = "SELECT value FROM config WHERE key = 'version'";
  return sql;
}

bool DatabaseExists(const std::string& path) {
  struct stat st;
  // An empty file counts as no database, since SQLite can leave a file of zero bytes until
  // something is written.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Gives the database and the companions SQLite keeps beside it to the
// account, as the library does after it made one.
bool GiveToAccount(const Target& target) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // getpwnam_r returns 0 with a null result for an unknown account, so both are tested.
  if (getpwnam_r(target.account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return false;
  }
  // The results of lchown are dropped, so a companion that is not there does not fail the setup.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    (void)lchown((target.path + suffix).c_str(), found->pw_uid, found->pw_gid);
  }
  return true;
}

}  // namespace

const Statements& Sql() {
  static const Statements statements = MakeStatements();
  return statements;
}

Json::Value UserObject(Json::Value id, Json::Value name, Json::Value device, std::int64_t ctime,
                       std::int64_t mtime) {
  Json::Value object(Json::objectValue);
  object["id"] = std::move(id);
  object["name"] = std::move(name);
  object["device"] = std::move(device);
  object["ctime"] = Json::Value(static_cast<Json::Int64>(ctime));
  object["mtime"] = Json::Value(static_cast<Json::Int64>(mtime));
  return object;
}

bool ReadSchemaStatements(std::vector<std::string>& statements) {
  std::ifstream in(LOGINSERVICE_SCHEMA_FILE, std::ios::binary);
  if (!in) return false;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  std::string::size_type start = 0;
  while (start <= content.size()) {
    std::string::size_type end = content.find(';', start);
    if (end == std::string::npos) end = content.size();
    std::string::size_type first = start;
    std::string::size_type last = end;
    while (first < last && std::isspace(static_cast<unsigned char>(content[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(content[last - 1]))) --last;
    // Appends to what the vector already holds, so a caller passes an empty one.
    if (last > first) statements.emplace_back(content, first, last - first);
    start = end + 1;
  }
  return true;
}

bool SetupDB(const Target& target, const std::function<int()>& stored_version,
             const std::function<bool(const std::vector<std::string>& schema)>& create) {
  // The file test comes first, so that stored_version, which may open a connection that creates
  // the file, is not called for a missing one.
  if (DatabaseExists(target.path) &&
      stored_version() == ORVALoginService::DBSetupHandler::kNewestDBVersion) {
    return true;
  }
  std::vector<std::string> schema;
  // The script is read before create runs, so an unreadable one changes nothing on disk. Ownership
  // comes last, once the files exist.
  return ReadSchemaStatements(schema) && create(schema) && GiveToAccount(target);
}

}  // namespace handwritten
}  // namespace bench

/*
 * Compares the schema rows read from a database with the schema this build's script creates. The
 * expected side is made by running the script in an in-memory SQLite database and reading it back
 * with kSchemaQuery, so both sides should be rows of that query. FromRows turns each side into a
 * map by type and name, and SchemaDifference walks the two maps and words the first mismatch. The
 * expected map is made once per process and then shared by later calls.
 */
#include "schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "text.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace orvatool {
namespace {

// The columns of a row of kSchemaQuery.
enum Column : std::size_t { kType, kName, kTable, kSqlIsNull, kSql, kColumns };

// How much of the schema script one read takes.
constexpr std::size_t kReadChunk = 16 * 1024;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// One object of a schema, by its type and name.
struct Object {
  std::string table;
  // Tells an object whose SQL is NULL from one whose SQL is an empty string, since both leave
  // `sql` empty.
  bool has_sql = false;
  std::string sql;
};
using Key = std::pair<std::string, std::string>;  // type, name
using Schema = std::map<Key, Object>;

// The schema script, or an empty string with `error` set.
std::string ReadScript(std::string& error) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = open(LOGINSERVICE_SCHEMA_FILE, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) + ": " +
            std::strerror(errno);
    return "";
  }
  std::string script;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      script.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of file is the only way out with a script; a read interrupted by a signal (EINTR)
      // falls through and is tried again.
      break;
    } else if (errno != EINTR) {
      error = "cannot read the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) + ": " +
              std::strerror(errno);
      close(fd);
      return "";
    }
  }
  close(fd);
  // SQLite runs an empty script without complaint, which would make an empty expected schema, so
  // it counts as an error here.
  if (script.empty()) error = "the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) + " is empty";
  return script;
}

Schema FromRows(const std::vector<std::vector<std::string>>& rows) {
  Schema schema;
  for (const std::vector<std::string>& row : rows) {
    // Rows of another width are dropped, which keeps the indexing below within bounds.
    if (row.size() != kColumns) continue;
    schema[{row[kType], row[kName]}] = Object{row[kTable], row[kSqlIsNull] != "1", row[kSql]};
  }
  return schema;
}

// This build's schema, made from the script; false with `error` set.
bool MakeExpected(Schema& expected, std::string& error) {
  const std::string script = ReadScript(error);
  if (!error.empty()) return false;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Owned before `rc` is tested, because a failed open can still hand back a handle that must be
  // closed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it; the message then comes from the code
    // alone.
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  if (sqlite3_exec(db.get(), script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = "the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) +
            " failed: " + Escaped(sqlite3_errmsg(db.get()));
    return false;
  }
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), kSchemaQuery, -1, &statement, nullptr) != SQLITE_OK) {
    error = Escaped(sqlite3_errmsg(db.get()));
    return false;
  }
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < static_cast<int>(kColumns); ++i) {
      // A NULL column gives a null pointer, from which a std::string must not be built; the
      // kSqlIsNull column still records that the SQL was NULL.
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  // The loop also ends on an error, and the rows gathered so far would then pass for a whole
  // schema.
  if (step != SQLITE_DONE) {
    error = Escaped(sqlite3_errmsg(db.get()));
    return false;
  }
  expected = FromRows(rows);
  return true;
}

std::string Shown(const Object& object) {
  return object.has_sql ? Quoted(object.sql)
                        : "no statement (of table " + Quoted(object.table) + ")";
}

}  // namespace

// Returns an empty string when the schemas match, otherwise a phrase that needs a subject before
// it, such as "lacks the table ...". Only the first difference is told: extra or changed objects
// first, in order of type and name, then missing ones.
std::string SchemaDifference(const std::vector<std::vector<std::string>>& rows) {
  static Schema expected;
  static std::string error;
  // The static initializer runs MakeExpected on the first call only, so a failure stays too: later
  // calls return the same error without reading the script again.
  static const bool made = MakeExpected(expected, error);
  if (!made) return "cannot be compared with this build's schema: " + error;

  const Schema found = FromRows(rows);
  for (const auto& [key, object] : found) {
    const auto wanted = expected.find(key);
    if (wanted == expected.end()) {
      return "has the " + key.first + " " + Quoted(key.second) +
             ", which this build's schema does not have";
    }
    const Object& mine = wanted->second;
    // The SQL is compared as plain text, so a difference in spacing or letter case between the two
    // rows counts as a difference.
    if (object.table != mine.table || object.has_sql != mine.has_sql || object.sql != mine.sql) {
      return "has the " + key.first + " " + Quoted(key.second) + " as " + Shown(object) +
             ", which this build defines as " + Shown(mine);
    }
  }
  // The loop above sees only objects that were found, so those missing need this second pass.
  for (const auto& [key, object] : expected) {
    if (found.count(key) == 0) {
      return "lacks the " + key.first + " " + Quoted(key.second) + " of this build's schema";
    }
  }
  return "";
}

}  // namespace orvatool

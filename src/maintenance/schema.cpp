#include "maintenance/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "maintenance/database.h"
#include "maintenance/text.h"
#include "protocol.h"  // the statements of the library's setup

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace orvatool {
namespace {

// The columns of a row of kSchemaQuery.
enum Column : std::size_t { kType, kName, kTable, kSqlIsNull, kSql, kColumns };

// How much of the schema script one read takes.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;

// How setup makes every database file: the page size, auto_vacuum and text
// encoding that StorageDifference() compares (SQLite's default encoding,
// which setup keeps).
constexpr long long kPageSize = 4096;
constexpr long long kAutoVacuumFull = 1;
constexpr const char kEncoding[] = "UTF-8";

constexpr bool SameText(const char* a, const char* b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}
// True when setup runs `pragma` on a new database.
constexpr bool SetupRuns(const char* pragma) {
  for (const char* run : ORVALoginService::protocol::kCreationPragmas) {
    if (SameText(run, pragma)) return true;
  }
  return false;
}
// kPageSize and kAutoVacuumFull, as setup's statements set them: a setup
// that makes files otherwise is compared with what it makes.
static_assert(SetupRuns("PRAGMA page_size = 4096"), "setup makes pages of kPageSize bytes");
static_assert(SetupRuns("PRAGMA auto_vacuum = FULL"), "setup makes auto_vacuum kAutoVacuumFull");

// The columns of the table "user" and the type each value must have.
constexpr struct {
  const char* column;
  const char* type;  // as typeof() names it
  const char* shown;
} kRecordColumns[] = {{"id", "text", "text"},
                      {"name", "text", "text"},
                      {"device", "text", "text"},
                      {"ctime", "integer", "an integer"},
                      {"mtime", "integer", "an integer"}};

// typeof()'s answer as a message names it.
std::string TypeShown(const std::string& type) {
  if (type == "integer") return "an integer";
  if (type == "real") return "a real number";
  if (type == "blob") return "a blob";
  if (type == "null") return "NULL";
  return type;
}

std::string AutoVacuumShown(const std::string& mode) {
  if (mode == "0") return "0 (none)";
  if (mode == "1") return "1 (full)";
  if (mode == "2") return "2 (incremental)";
  return Quoted(mode);
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

// One object of a schema, by its type and name.
struct Object {
  std::string table;
  bool has_sql = false;
  std::string sql;
};
using Key = std::pair<std::string, std::string>;  // type, name
using Schema = std::map<Key, Object>;

// The schema script, or an empty string with `error` set.
std::string ReadScript(std::string& error) {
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
      break;
    } else if (errno != EINTR) {
      error = "cannot read the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) + ": " +
              std::strerror(errno);
      close(fd);
      return "";
    }
  }
  close(fd);
  if (script.empty()) error = "the schema script " + Quoted(LOGINSERVICE_SCHEMA_FILE) + " is empty";
  return script;
}

Schema FromRows(const std::vector<std::vector<std::string>>& rows) {
  Schema schema;
  for (const std::vector<std::string>& row : rows) {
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
  Db db(raw);
  if (rc != SQLITE_OK) {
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
  int step = SQLITE_OK;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < static_cast<int>(kColumns); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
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

// The one value `sql` answers on `db`; false with `difference` set when the
// statement fails or answers something else.
bool ReadOne(Connection& db, const std::string& sql, std::string& value, std::string& difference) {
  Rows rows;
  std::string error;
  if (!db.TryQuery(sql, rows, error)) {
    difference = "cannot be read: " + Escaped(error);
    return false;
  }
  if (rows.size() != 1 || rows[0].size() != 1) {
    difference = "cannot be read: " + sql + " gave no single value";
    return false;
  }
  value = rows[0][0];
  return true;
}

// The first difference of the file's format from setup's.
std::string FormatDifference(Connection& db) {
  std::string value;
  std::string difference;
  if (!ReadOne(db, "PRAGMA page_size", value, difference)) return difference;
  if (value != std::to_string(kPageSize)) {
    return "has pages of " + value + " bytes; setup makes pages of " + std::to_string(kPageSize) +
           " bytes";
  }
  if (!ReadOne(db, "PRAGMA auto_vacuum", value, difference)) return difference;
  if (value != std::to_string(kAutoVacuumFull)) {
    return "has auto_vacuum " + AutoVacuumShown(value) + "; setup makes auto_vacuum " +
           AutoVacuumShown(std::to_string(kAutoVacuumFull));
  }
  if (!ReadOne(db, "PRAGMA encoding", value, difference)) return difference;
  if (value != kEncoding) {
    return "stores its text as " + Escaped(value) + "; setup makes " + kEncoding;
  }
  return "";
}

// The first record (by rowid) with a value of another type than its
// column's.
std::string ValueDifference(Connection& db) {
  std::string select = "SELECT rowid";
  std::string where;
  for (const auto& c : kRecordColumns) {
    select += std::string(", typeof(\"") + c.column + "\")";
    where += std::string(where.empty() ? " WHERE " : " OR ") + "typeof(\"" + c.column + "\") <> '" +
             c.type + "'";
  }
  Rows rows;
  std::string error;
  if (!db.TryQuery(select + " FROM \"user\"" + where + " ORDER BY rowid LIMIT 1", rows, error)) {
    return "cannot be read: " + Escaped(error);
  }
  if (rows.empty()) return "";
  const std::vector<std::string>& row = rows[0];
  for (std::size_t i = 0; i < std::size(kRecordColumns) && i + 1 < row.size(); ++i) {
    if (row[i + 1] == kRecordColumns[i].type) continue;
    return "has a record (rowid " + row[0] + ") whose " + kRecordColumns[i].column + " is " +
           TypeShown(row[i + 1]) + ", not " + kRecordColumns[i].shown;
  }
  return "cannot be read: the types of the record (rowid " + row[0] + ") cannot be told";
}

}  // namespace

std::string SchemaScript(std::string& error) { return ReadScript(error); }

std::string StorageDifference(Connection& db) {
  const std::string format = FormatDifference(db);
  return format.empty() ? ValueDifference(db) : format;
}

std::string SchemaDifference(const std::vector<std::vector<std::string>>& rows) {
  static Schema expected;
  static std::string error;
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
    if (object.table != mine.table || object.has_sql != mine.has_sql || object.sql != mine.sql) {
      return "has the " + key.first + " " + Quoted(key.second) + " as " + Shown(object) +
             ", which this build defines as " + Shown(mine);
    }
  }
  // A missing table before the indexes that went with it.
  for (const bool tables : {true, false}) {
    for (const auto& [key, object] : expected) {
      if ((key.first == "table") == tables && found.count(key) == 0) {
        return "lacks the " + key.first + " " + Quoted(key.second) + " of this build's schema";
      }
    }
  }
  return "";
}

}  // namespace orvatool

/*
 * Opens SQLite databases directly for tests to fill, query and check. The methods fall into two
 * groups: Exec, ExecBound, Column, Int and HasTable throw on failure, while TryExec,
 * IntegrityCheck, ReadUsers and Version report it in their result. Both share db_, which is null
 * after a failed open of an existing file, and error_, which keeps a failure's text. The free
 * functions at the end build on the class to leave a write-ahead log behind, rebuild a database,
 * or list and check what one holds.
 */
#include "support/sqlite_db.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/files.h"
#include "support/process.h"

namespace testsupport {
namespace {

// One prepared statement for the throwing methods, finalised when it goes out of scope. It must go
// before its connection, since sqlite3_close refuses while a statement is open.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) : db_(db) {
    // Only the first statement in sql is compiled, so text with several statements has to go
    // through Exec or TryExec.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) Fail();
    for (size_t i = 0; i < params.size(); ++i) {
      // Parameters count from 1, so params[0] fills ?1. The explicit length keeps embedded zero
      // bytes, and SQLITE_TRANSIENT makes SQLite take its own copy.
      if (sqlite3_bind_text(stmt_, static_cast<int>(i + 1), params[i].data(),
                            static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail();
      }
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // True while a row is there.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  [[noreturn]] void Fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The bytes of `column` in the current row ("" for NULL).
std::string Text(sqlite3_stmt* statement, int column) {
  // The pointer is fetched before the size, because fetching it may convert the value and change
  // its length. An empty value can also give a null pointer and reads as "".
  const void* bytes = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return bytes != nullptr ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                          : std::string();
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path, Open open) {
  sqlite3* db = nullptr;
  const int flags =
      open == kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. It carries the message, so it
    // is read first and closed after; without a handle the result code supplies the text.
    error_ =
        "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    // kCreate throws here, while kExisting leaves an object whose methods find db_ null and answer
    // with the stored error.
    if (open == kCreate) throw std::runtime_error(error_);
    return;
  }
  db_ = db;
  // How long a call waits for another connection's lock before it fails as busy: 5 seconds for
  // kCreate, 10 for kExisting.
  sqlite3_busy_timeout(db_, open == kCreate ? 5000 : 10000);
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

sqlite3* SqliteDb::Checked() {
  if (db_ == nullptr) throw std::runtime_error("not open: " + error_);
  return db_;
}

void SqliteDb::Exec(const std::string& sql) {
  // When the database is not open, TryExec leaves error_ alone, so the exception carries the
  // reason the open failed.
  if (!TryExec(sql)) throw std::runtime_error(error_ + " in: " + sql);
}

void SqliteDb::ExecBound(const std::string& sql, const std::vector<std::string>& params) {
  Statement statement(Checked(), sql, params);
  // Steps to the end so that the statement completes; rows it returns are dropped.
  while (statement.Step()) {
  }
}

std::vector<std::string> SqliteDb::Column(const std::string& sql,
                                          const std::vector<std::string>& params) {
  Statement statement(Checked(), sql, params);
  std::vector<std::string> values;
  while (statement.Step()) {
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
      // Keeps NULL apart from an empty text, which is returned as "".
      values.push_back("<NULL>");
    } else {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
      values.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
    }
  }
  return values;
}

long long SqliteDb::Int(const std::string& sql, const std::vector<std::string>& params) {
  Statement statement(Checked(), sql, params);
  // A query without a row throws, but a NULL in the first column reads as 0.
  if (!statement.Step()) throw std::runtime_error("no row for: " + sql);
  return sqlite3_column_int64(statement.get(), 0);
}

bool SqliteDb::HasTable(const std::string& name) {
  // COUNT(*) gives a row even for an unknown table, so Int does not throw for it. The name is
  // compared with its case.
  return Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {name}) > 0;
}

bool SqliteDb::TryExec(const std::string& sql) {
  if (db_ == nullptr) return false;
  char* message = nullptr;
  // Runs the statements in order and stops at the first that fails; what earlier ones committed
  // stays.
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) error_ = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

std::string SqliteDb::IntegrityCheck() {
  if (db_ == nullptr) return "not open: " + error_;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
    return std::string("cannot check: ") + sqlite3_errmsg(db_);
  }
  std::string result;
  int rc;
  // A sound database gives the single row "ok"; several findings are joined with "; ".
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!result.empty()) result += "; ";
    const unsigned char* text = sqlite3_column_text(statement, 0);
    result += text != nullptr ? reinterpret_cast<const char*>(text) : "(null)";
  }
  // Marks a check that broke off, so that the findings so far do not pass for a whole result.
  if (rc != SQLITE_DONE) result += std::string(" [step: ") + sqlite3_errmsg(db_) + "]";
  sqlite3_finalize(statement);
  return result;
}

bool SqliteDb::ReadUsers(std::map<std::string, UserRow>& rows) {
  rows.clear();
  if (db_ == nullptr) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT id, name, device, ctime, mtime FROM user", -1, &statement,
                         nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    // The id is the key, so a repeated id would keep the last row read. NULL texts become "" and
    // NULL times 0.
    rows[Text(statement, 0)] =
        UserRow{Text(statement, 1), Text(statement, 2), sqlite3_column_int64(statement, 3),
                sqlite3_column_int64(statement, 4)};
  }
  // The loop also ends on an error. The result is then false, and rows holds what was read up to
  // there.
  const bool ok = rc == SQLITE_DONE;
  if (!ok) error_ = sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  return ok;
}

long long SqliteDb::Version() {
  if (db_ == nullptr) return -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM config WHERE key = 'version'", -1, &statement,
                         nullptr) != SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
    return -1;
  }
  // Stays -1 when the table has no version row.
  long long version = -1;
  if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return version;
}

void SqliteDb::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::string WalLeftBehind(const std::string& path, int page_size, const std::string& schema,
                          const std::string& change) {
  // The temporary connection closes at the end of this statement, which moves the schema into the
  // main file, so the log read later holds the change alone. The page size comes first because it
  // cannot be changed in WAL mode.
  SqliteDb(path).Exec("PRAGMA page_size = " + std::to_string(page_size) +
                      "; PRAGMA journal_mode = WAL; " + schema);
  // The change runs in a child because closing the last connection would checkpoint the log and
  // delete it. Ending the process without a close leaves the file in place.
  const int status = RunInChild([&] {
    auto* db = new SqliteDb(path, SqliteDb::kExisting);  // never closed
    // Automatic checkpoints are off, since a large change could otherwise be copied into the main
    // file and its log frames overwritten. A failed open also ends here with exit code 1.
    if (!db->TryExec("PRAGMA wal_autocheckpoint = 0; " + change)) return 1;
    _exit(0);
  });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the writer of " + path + " failed: " + DescribeStatus(status));
  }
  return ReadFile(path + "-wal");
}

void RemakeDatabase(const std::string& from, const std::string& to, const std::string& pragma) {
  std::vector<std::string> schema;
  std::vector<std::string> ids;
  {
    SqliteDb source(from);
    // Indexes SQLite makes by itself have no SQL text; they come back with their tables.
    schema = source.Column("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL");
    ids = source.Column("SELECT id FROM user ORDER BY rowid");
  }
  RemoveDatabase(from);
  SqliteDb db(to);
  db.Exec(pragma + "; PRAGMA page_size = 4096; PRAGMA auto_vacuum = FULL");
  for (const std::string& statement : schema) db.Exec(statement);
  db.Exec("INSERT INTO config (key, value) VALUES ('version', 1)");
  for (const std::string& id : ids) {
    // Only the ids are carried over, in their old row order; each name and device becomes a fixed
    // filler.
    db.ExecBound("INSERT INTO user (id, name, device) VALUES (?1, 'n', 'd')", {id});
  }
}

std::vector<std::string> StoredIds(const std::string& path) {
  SqliteDb db(path);
  return db.Column("SELECT id FROM user ORDER BY id");
}

std::string IntegrityOf(const std::string& path) {
  try {
    SqliteDb db(path);
    const std::vector<std::string> rows = db.Column("PRAGMA integrity_check");
    // A single row is returned as it is, be it "ok" or the only finding.
    return rows.size() == 1 ? rows[0] : "several findings";
  } catch (const std::exception& error) {
    // A database that cannot be opened or queried gives the error text in place of a finding.
    return error.what();
  }
}

}  // namespace testsupport

#include "support/sqlite_db.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testsupport {
namespace {

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) Fail();
    for (size_t i = 0; i < params.size(); ++i) {
      if (sqlite3_bind_text(stmt_, static_cast<int>(i + 1), params[i].data(),
                            static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        Fail();
      }
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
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

}  // namespace

SqliteDb::SqliteDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

void SqliteDb::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql);
  }
}

void SqliteDb::ExecBound(const std::string& sql, const std::vector<std::string>& params) {
  Statement statement(db_, sql, params);
  while (statement.Step()) {
  }
}

std::vector<std::string> SqliteDb::Column(const std::string& sql,
                                          const std::vector<std::string>& params) {
  Statement statement(db_, sql, params);
  std::vector<std::string> values;
  while (statement.Step()) {
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
      values.push_back("<NULL>");
    } else {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
      values.emplace_back(text, static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0)));
    }
  }
  return values;
}

long long SqliteDb::Int(const std::string& sql, const std::vector<std::string>& params) {
  Statement statement(db_, sql, params);
  if (!statement.Step()) throw std::runtime_error("no row for: " + sql);
  return sqlite3_column_int64(statement.get(), 0);
}

bool SqliteDb::HasTable(const std::string& name) {
  return Int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", {name}) > 0;
}

void SqliteDb::SetBusyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

}  // namespace testsupport

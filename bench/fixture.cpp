/*
 * Prepares, resets and counts the rows of benchmark databases. MakeTarget resolves the path and,
 * when asked for rows, has the library's setup make the file before Insert fills it; the other
 * helpers then work on that path. The letter before a row's number separates prepared rows from
 * added ones, and RemoveAddedRows relies on that letter alone.
 */
#include "fixture.h"

#include <sqlite3.h>

#include <cstdio>
#include <stdexcept>

#include "handwritten.h"
#include "orvadevicedb/setup.h"
#include "support/sqlite_db.h"

namespace bench {
namespace {

using ORVALoginService::protocol::kUserTable;

// A connection of its own to an existing database, raising on failure.
class Connection : public testsupport::SqliteDb {
 public:
  explicit Connection(const std::string& path) : SqliteDb(path, kExisting) {
    if (!ok()) throw std::runtime_error(error());
    SetBusyTimeout(handwritten::kBusyTimeoutMs);
  }
  sqlite3* get() { return handle(); }
};

// Adds rows first to first + count - 1 with a single prepared statement in one exclusive
// transaction, so they appear together at the COMMIT.
void Insert(const std::string& path, const char* prefix, int first, int count) {
  Connection connection(path);
  connection.Exec("BEGIN EXCLUSIVE");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(connection.get(), handwritten::Sql().insert_user.c_str(), -1, &insert,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot prepare the insert");
  }
  char id[32];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(id, sizeof id, "%s%06d", prefix, i);
    const std::string name = BaseName(i);
    const std::string device = BaseDevice(i);
    // SQLITE_TRANSIENT has SQLite copy the text: id is overwritten on the next turn, and name and
    // device are gone by then.
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, device.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      sqlite3_finalize(insert);
      throw std::runtime_error("cannot insert a row");
    }
    // A stepped statement has to be reset before it takes new bindings.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  connection.Exec("COMMIT");
}

}  // namespace

WorkFolder::WorkFolder(const std::string& given, bool keep) : path_(given) {
  if (!path_.empty()) return;
  made_ = std::make_unique<testsupport::TempFolder>("orvadevicedb-bench");
  if (keep) made_->Keep();
  path_ = made_->path();
}

std::string BaseId(int index) {
  char id[32];
  std::snprintf(id, sizeof id, "u%06d", index);
  return id;
}

std::string AddedId(int index) {
  char id[32];
  std::snprintf(id, sizeof id, "x%06d", index);
  return id;
}

std::string BaseName(int index) {
  char name[48];
  std::snprintf(name, sizeof name, "User Number %06d", index);
  return name;
}

std::string BaseDevice(int index) {
  char device[48];
  std::snprintf(device, sizeof device, "device-%06d-phone", index);
  return device;
}

Target MakeTarget(const std::string& root, const std::string& account, int rows) {
  // The root has to be set before the handler is built, because the handler fixes its path then.
  const ScopedPreferenceRoot scoped_root(root);
  ORVALoginService::DBSetupHandler setup(account);
  Target target{root, account, setup.db_path()};
  if (target.path.empty()) throw std::runtime_error("the SDK stand-in names no folder");
  // 0 rows still makes the database, with an empty user table; only a negative count skips the
  // setup.
  if (rows >= 0) {
    if (!setup.SetupDB()) throw std::runtime_error("SetupDB failed for " + target.path);
    Insert(target.path, "u", 0, rows);
  }
  return target;
}

void Exec(const std::string& path, const std::string& sql) { Connection(path).Exec(sql); }

void RemoveAddedRows(const std::string& path) {
  // "u000042" sorts below 'x', while "x000000" sorts above it, being longer with the same first
  // letter.
  Exec(path, std::string("DELETE FROM ") + kUserTable + " WHERE id >= 'x'");
}

void AddRows(const std::string& path, int count) { Insert(path, "x", 0, count); }

long CountRows(const std::string& path) {
  Connection connection(path);
  sqlite3_stmt* count = nullptr;
  // Stays -1 when the prepare or the step fails, so 0 means an empty table.
  long rows = -1;
  if (sqlite3_prepare_v2(connection.get(),
                         (std::string("SELECT COUNT(*) FROM ") + kUserTable).c_str(), -1, &count,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = static_cast<long>(sqlite3_column_int64(count, 0));
  }
  sqlite3_finalize(count);
  return rows;
}

}  // namespace bench

#include "fixture.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "handwritten.h"
#include "orvadevicedb/setup.h"

namespace bench {
namespace {

using ORVALoginService::protocol::kUserTable;

class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path);
    }
    sqlite3_busy_timeout(db_, handwritten::kBusyTimeoutMs);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + message);
    }
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void Insert(const std::string& path, const char* prefix, int first, int count) {
  Connection connection(path);
  connection.Exec("BEGIN EXCLUSIVE");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(connection.get(), handwritten::Sql().insert_user.c_str(), -1, &insert,
                         nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot prepare the insert");
  }
  char id[32];
  char name[48];
  char device[48];
  for (int i = first; i < first + count; ++i) {
    std::snprintf(id, sizeof id, "%s%06d", prefix, i);
    std::snprintf(name, sizeof name, "User Number %06d", i);
    std::snprintf(device, sizeof device, "device-%06d-phone", i);
    sqlite3_bind_text(insert, 1, id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, device, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      sqlite3_finalize(insert);
      throw std::runtime_error("cannot insert a row");
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  connection.Exec("COMMIT");
}

}  // namespace

WorkFolder::WorkFolder(const std::string& given, bool keep)
    : path_(given), remove_(false), owner_(getpid()) {
  if (!path_.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvadevicedb-bench-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("cannot make a work folder");
  path_ = pattern;
  remove_ = !keep;
}

WorkFolder::~WorkFolder() {
  if (!remove_ || getpid() != owner_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedPreferenceRoot::ScopedPreferenceRoot(const std::string& root) {
  const char* previous = std::getenv("ORVA_PREFERENCE_ROOT");
  had_previous_ = previous != nullptr;
  if (had_previous_) previous_ = previous;
  setenv("ORVA_PREFERENCE_ROOT", root.c_str(), 1);
}

ScopedPreferenceRoot::~ScopedPreferenceRoot() {
  if (had_previous_) {
    setenv("ORVA_PREFERENCE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("ORVA_PREFERENCE_ROOT");
  }
}

std::string CurrentAccount() {
  const struct passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) throw std::runtime_error("the current user has no account entry");
  return entry->pw_name;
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

Target MakeTarget(const std::string& root, const std::string& account, int rows) {
  const ScopedPreferenceRoot scoped_root(root);
  ORVALoginService::DBSetupHandler setup(account);
  Target target{root, account, setup.db_path()};
  if (target.path.empty()) throw std::runtime_error("the SDK stand-in names no folder");
  if (rows >= 0) {
    if (!setup.SetupDB()) throw std::runtime_error("SetupDB failed for " + target.path);
    Insert(target.path, "u", 0, rows);
  }
  return target;
}

void Exec(const std::string& path, const std::string& sql) { Connection(path).Exec(sql); }

void RemoveAddedRows(const std::string& path) {
  Exec(path, std::string("DELETE FROM ") + kUserTable + " WHERE id >= 'x'");
}

void AddRows(const std::string& path, int count) { Insert(path, "x", 0, count); }

long CountRows(const std::string& path) {
  Connection connection(path);
  sqlite3_stmt* count = nullptr;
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

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

}  // namespace bench

// The floor: the same work written by hand on SQLite's C API, with prepared
// statements and bound parameters.
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "contender.h"

namespace bench {
namespace {

// One connection of one operation: opened with the busy timeout and the
// per-connection pragmas, closed at the end of the scope.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      return;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    for (const char* pragma : kConnectionPragmas) {
      if (!Exec(pragma)) return;
    }
    ok_ = true;
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  sqlite3* get() const { return db_; }
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// A prepared statement, finalised at the end of the scope.
class Statement {
 public:
  Statement(Connection& connection, const char* sql) {
    if (sqlite3_prepare_v2(connection.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
      stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  bool Bind(int index, const std::string& text) {
    return sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_STATIC) == SQLITE_OK;
  }
  bool Bind(int index, std::int64_t number) {
    return sqlite3_bind_int64(stmt_, index, number) == SQLITE_OK;
  }
  int Step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Json::Value Text(sqlite3_stmt* stmt, int column) {
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  return text != nullptr ? Json::Value(text, text + size) : Json::Value("");
}

// The row's object, with the members and types the library gives it.
Json::Value RowToJson(sqlite3_stmt* stmt) {
  Json::Value object(Json::objectValue);
  object["id"] = Text(stmt, 0);
  object["name"] = Text(stmt, 1);
  object["device"] = Text(stmt, 2);
  object["ctime"] = Json::Value(static_cast<Json::Int64>(sqlite3_column_int64(stmt, 3)));
  object["mtime"] = Json::Value(static_cast<Json::Int64>(sqlite3_column_int64(stmt, 4)));
  return object;
}

constexpr const char kSelectColumns[] = "SELECT id, name, device, ctime, mtime FROM user";

class RawContender : public Contender {
 public:
  explicit RawContender(const Target& target) : target_(target) {}

  bool Create(const std::string& id, const std::string& name, const std::string& device) override {
    if (id.empty()) return false;
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return false;
    bool done;
    {
      Statement insert(connection, "INSERT INTO user (id, name, device) VALUES (?1, ?2, ?3)");
      done = insert.ok() && insert.Bind(1, id) && insert.Bind(2, name) && insert.Bind(3, device) &&
             insert.Step() == SQLITE_DONE;
    }
    return connection.Exec("COMMIT") && done;
  }

  bool GetUser(const std::string& id, Json::Value& entry) override {
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return false;
    bool found;
    {
      Statement select(connection, "SELECT id, name, device, ctime, mtime FROM user WHERE id = ?1");
      found = select.ok() && select.Bind(1, id) && select.Step() == SQLITE_ROW;
      if (found) entry = RowToJson(select.get());
    }
    return connection.Exec("COMMIT") && found;
  }

  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime) override {
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return false;
    bool done;
    {
      Statement update(connection,
                       mtime != -1
                           ? "UPDATE user SET name = ?1, device = ?2, mtime = ?3 WHERE id = ?4"
                           : "UPDATE user SET name = ?1, device = ?2 WHERE id = ?4");
      done = update.ok() && update.Bind(1, name) && update.Bind(2, device) &&
             (mtime == -1 || update.Bind(3, mtime)) && update.Bind(4, id) &&
             update.Step() == SQLITE_DONE && sqlite3_changes(connection.get()) > 0;
    }
    return connection.Exec("COMMIT") && done;
  }

  bool Delete(const std::string& id) override {
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return false;
    bool done;
    {
      Statement remove(connection, "DELETE FROM user WHERE id = ?1");
      done = remove.ok() && remove.Bind(1, id) && remove.Step() == SQLITE_DONE &&
             sqlite3_changes(connection.get()) > 0;
    }
    return connection.Exec("COMMIT") && done;
  }

  bool GetUserList(Json::Value& users) override {
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return false;
    bool done;
    {
      Statement select(connection, kSelectColumns);
      done = select.ok();
      int rc;
      while (done && (rc = select.Step()) == SQLITE_ROW) users.append(RowToJson(select.get()));
      done = done && rc == SQLITE_DONE;
    }
    return connection.Exec("COMMIT") && done;
  }

  bool EmptySession() override {
    Connection connection(target_.path);
    return connection.ok() && connection.Exec("BEGIN EXCLUSIVE") && connection.Exec("COMMIT");
  }

  bool SetupDB() override {
    struct stat st;
    if (stat(target_.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        StoredVersion() == 1) {
      return true;
    }
    std::vector<std::string> statements;
    {
      Connection connection(target_.path);
      if (!connection.ok()) return false;
      for (const char* pragma : kCreationPragmas) {
        if (!connection.Exec(pragma)) return false;
      }
      if (!connection.Exec("BEGIN EXCLUSIVE")) return false;
      bool done = ReadSchemaStatements(statements);
      for (const std::string& statement : statements) {
        done = connection.Exec(statement.c_str()) && done;
      }
      if (!connection.Exec(done ? "COMMIT" : "ROLLBACK") || !done) return false;
    }
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwnam_r(target_.account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
      return false;
    }
    (void)chown(target_.path.c_str(), found->pw_uid, found->pw_gid);
    return true;
  }

 private:
  int StoredVersion() {
    Connection connection(target_.path);
    if (!connection.ok() || !connection.Exec("BEGIN EXCLUSIVE")) return 0;
    int version = 0;
    {
      Statement select(connection, "SELECT value FROM config WHERE key = 'version'");
      if (select.ok() && select.Step() == SQLITE_ROW) version = sqlite3_column_int(select.get(), 0);
    }
    connection.Exec("COMMIT");
    return version;
  }

  const Target target_;
};

}  // namespace

std::unique_ptr<Contender> MakeRawContender(const Target& target) {
  return std::make_unique<RawContender>(target);
}

}  // namespace bench

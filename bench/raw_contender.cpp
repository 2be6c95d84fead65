// The floor: the same work written by hand on SQLite's C API, with prepared
// statements and bound parameters. Two contenders: "raw" opens with SQLite's
// defaults; "raw, tuned" opens with the file-level settings that the query
// library gives each connection, so that the library's own overhead shows
// apart from its settings.
#include <sqlite3.h>

#include <vector>

#include "contender.h"
#include "handwritten.h"

namespace bench {
namespace {

using handwritten::Sql;

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// How a connection is opened and what it gets before the protocol's pragmas.
struct Settings {
  // Open through a "file:" URI (with SQLITE_OPEN_URI, which works whether or
  // not SQLite enables URIs globally) rather than by plain path.
  bool uri;
  // Applied in order right after the open (and the busy timeout), before the
  // protocol's pragmas; each returns false on failure.
  std::vector<bool (*)(sqlite3*)> after_open;
};

const Settings& DefaultSettings() {
  static const Settings settings{false, {}};
  return settings;
}

// The file-level settings the query library chooses for every connection,
// one line each. Its fair busy handler is left out: it decides only who gets
// the lock next, which the single-process cases never ask.
const Settings& TunedSettings() {
  static const Settings settings{
      true,
      {
          // A double-quoted name that matches no column is an error, not a
          // string literal.
          [](sqlite3* db) {
            return sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr) == SQLITE_OK;
          },
          [](sqlite3* db) {
            return sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr) == SQLITE_OK;
          },
          // The WAL and its index are kept across closes ...
          [](sqlite3* db) {
            int one = 1;
            return sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &one) == SQLITE_OK;
          },
          // ... and the WAL cut to nothing after the last close's checkpoint.
          [](sqlite3* db) { return Exec(db, "PRAGMA journal_size_limit = 0"); },
      }};
  return settings;
}

// "file://" and an empty authority before an absolute path; every byte
// outside the unreserved set percent-encoded.
std::string FileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = !path.empty() && path.front() == '/' ? "file://" : "file:";
  for (const unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// One connection of one operation: opened as `settings` say, with the busy
// timeout, the settings and the per-connection pragmas; closed at the end of
// the scope.
class Connection {
 public:
  Connection(const std::string& path, const Settings& settings) {
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (settings.uri ? SQLITE_OPEN_URI : 0);
    if (sqlite3_open_v2(settings.uri ? FileUri(path).c_str() : path.c_str(), &db_, flags,
                        nullptr) != SQLITE_OK) {
      return;
    }
    sqlite3_busy_timeout(db_, handwritten::kBusyTimeoutMs);
    for (const auto apply : settings.after_open) {
      if (!apply(db_)) return;
    }
    for (const char* pragma : handwritten::kConnectionPragmas) {
      if (!Exec(pragma)) return;
    }
    ok_ = true;
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }
  sqlite3* get() const { return db_; }
  bool Exec(const char* sql) { return bench::Exec(db_, sql); }
  bool Exec(const std::string& sql) { return Exec(sql.c_str()); }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// A prepared statement, finalised at the end of the scope.
class Statement {
 public:
  Statement(Connection& connection, const std::string& sql) {
    if (sqlite3_prepare_v2(connection.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt_,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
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

Json::Value RowToJson(sqlite3_stmt* stmt) {
  using namespace handwritten;
  return UserObject(Text(stmt, kId), Text(stmt, kName), Text(stmt, kDevice),
                    sqlite3_column_int64(stmt, kCtime), sqlite3_column_int64(stmt, kMtime));
}

class RawContender : public Contender {
 public:
  RawContender(const Target& target, const Settings& settings)
      : target_(target), settings_(settings) {}

  bool Create(const std::string& id, const std::string& name, const std::string& device) override {
    if (id.empty()) return false;
    return InTransaction([&](Connection& connection) {
      Statement insert(connection, Sql().insert_user);
      return insert.ok() && insert.Bind(1, id) && insert.Bind(2, name) && insert.Bind(3, device) &&
             insert.Step() == SQLITE_DONE;
    });
  }

  bool GetUser(const std::string& id, Json::Value& entry) override {
    return InTransaction([&](Connection& connection) {
      Statement select(connection, Sql().select_user);
      const bool found = select.ok() && select.Bind(1, id) && select.Step() == SQLITE_ROW;
      if (found) entry = RowToJson(select.get());
      return found;
    });
  }

  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime) override {
    const bool keep = mtime == handwritten::kKeepMtime;
    return InTransaction([&](Connection& connection) {
      Statement update(connection, keep ? Sql().update_user_keep_mtime : Sql().update_user);
      return update.ok() && update.Bind(1, name) && update.Bind(2, device) &&
             (keep || update.Bind(3, mtime)) && update.Bind(4, id) &&
             update.Step() == SQLITE_DONE && sqlite3_changes(connection.get()) > 0;
    });
  }

  bool Delete(const std::string& id) override {
    return InTransaction([&](Connection& connection) {
      Statement remove(connection, Sql().delete_user);
      return remove.ok() && remove.Bind(1, id) && remove.Step() == SQLITE_DONE &&
             sqlite3_changes(connection.get()) > 0;
    });
  }

  bool GetUserList(Json::Value& users) override {
    return InTransaction([&](Connection& connection) {
      Statement select(connection, Sql().select_users);
      if (!select.ok()) return false;
      int rc;
      while ((rc = select.Step()) == SQLITE_ROW) users.append(RowToJson(select.get()));
      return rc == SQLITE_DONE;
    });
  }

  bool EmptySession() override {
    return InTransaction([](Connection&) { return true; });
  }

  bool SetupDB() override {
    return handwritten::SetupDB(
        target_, [this] { return StoredVersion(); },
        [this](const std::vector<std::string>& schema) {
          Connection connection(target_.path, settings_);
          if (!connection.ok()) return false;
          for (const char* pragma : handwritten::kCreationPragmas) {
            if (!connection.Exec(pragma)) return false;
          }
          if (!connection.Exec(handwritten::kBegin)) return false;
          bool done = true;
          for (const std::string& statement : schema) done = done && connection.Exec(statement);
          return connection.Exec(done ? handwritten::kCommit : handwritten::kRollback) && done;
        });
  }

 private:
  // The protocol around one statement: a connection, an exclusive
  // transaction around `body`, committed whatever `body` found (a read or a
  // change that matched nothing still ends its transaction), closed.
  template <typename Body>
  bool InTransaction(const Body& body) {
    Connection connection(target_.path, settings_);
    if (!connection.ok() || !connection.Exec(handwritten::kBegin)) return false;
    const bool done = body(connection);
    return connection.Exec(handwritten::kCommit) && done;
  }

  int StoredVersion() {
    int version = 0;
    InTransaction([&version](Connection& connection) {
      Statement select(connection, Sql().select_version);
      if (select.ok() && select.Step() == SQLITE_ROW) version = sqlite3_column_int(select.get(), 0);
      return true;
    });
    return version;
  }

  const Target target_;
  const Settings& settings_;
};

}  // namespace

std::unique_ptr<Contender> MakeRawContender(const Target& target) {
  return std::make_unique<RawContender>(target, DefaultSettings());
}

std::unique_ptr<Contender> MakeTunedRawContender(const Target& target) {
  return std::make_unique<RawContender>(target, TunedSettings());
}

}  // namespace bench

// The C++ wrapper users would pick instead: SQLiteCpp, written the way its
// documentation shows (Database, Transaction, Statement with bound values).
#include <SQLiteCpp/SQLiteCpp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "contender.h"

namespace bench {
namespace {

// Opens the database with the busy timeout and the per-connection pragmas.
SQLite::Database Open(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  for (const char* pragma : kConnectionPragmas) db.exec(pragma);
  return db;
}

Json::Value Text(const SQLite::Column& column) {
  const char* text = column.getText();
  return Json::Value(text, text + column.getBytes());
}

Json::Value RowToJson(const SQLite::Statement& row) {
  Json::Value object(Json::objectValue);
  object["id"] = Text(row.getColumn(0));
  object["name"] = Text(row.getColumn(1));
  object["device"] = Text(row.getColumn(2));
  object["ctime"] = Json::Value(static_cast<Json::Int64>(row.getColumn(3).getInt64()));
  object["mtime"] = Json::Value(static_cast<Json::Int64>(row.getColumn(4).getInt64()));
  return object;
}

class SqliteCppContender : public Contender {
 public:
  explicit SqliteCppContender(const Target& target) : target_(target) {}

  bool Create(const std::string& id, const std::string& name, const std::string& device) override
      try {
    if (id.empty()) return false;
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    bool done;
    {
      SQLite::Statement insert(db, "INSERT INTO user (id, name, device) VALUES (?1, ?2, ?3)");
      insert.bindNoCopy(1, id);
      insert.bindNoCopy(2, name);
      insert.bindNoCopy(3, device);
      done = insert.exec() == 1;
    }
    transaction.commit();
    return done;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool GetUser(const std::string& id, Json::Value& entry) override try {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    bool found;
    {
      SQLite::Statement select(db, "SELECT id, name, device, ctime, mtime FROM user WHERE id = ?1");
      select.bindNoCopy(1, id);
      found = select.executeStep();
      if (found) entry = RowToJson(select);
    }
    transaction.commit();
    return found;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime) override try {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    bool done;
    {
      SQLite::Statement update(
          db, mtime != -1 ? "UPDATE user SET name = ?1, device = ?2, mtime = ?3 WHERE id = ?4"
                          : "UPDATE user SET name = ?1, device = ?2 WHERE id = ?4");
      update.bindNoCopy(1, name);
      update.bindNoCopy(2, device);
      if (mtime != -1) update.bind(3, static_cast<int64_t>(mtime));
      update.bindNoCopy(4, id);
      done = update.exec() > 0;
    }
    transaction.commit();
    return done;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool Delete(const std::string& id) override try {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    bool done;
    {
      SQLite::Statement remove(db, "DELETE FROM user WHERE id = ?1");
      remove.bindNoCopy(1, id);
      done = remove.exec() > 0;
    }
    transaction.commit();
    return done;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool GetUserList(Json::Value& users) override try {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    {
      SQLite::Statement select(db, "SELECT id, name, device, ctime, mtime FROM user");
      while (select.executeStep()) users.append(RowToJson(select));
    }
    transaction.commit();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool EmptySession() override try {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    transaction.commit();
    return true;
  } catch (const SQLite::Exception&) {
    return false;
  }

  bool SetupDB() override try {
    struct stat st;
    if (stat(target_.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        StoredVersion() == 1) {
      return true;
    }
    {
      SQLite::Database db = Open(target_.path);
      for (const char* pragma : kCreationPragmas) db.exec(pragma);
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
      std::vector<std::string> statements;
      if (!ReadSchemaStatements(statements)) return false;
      for (const std::string& statement : statements) db.exec(statement);
      transaction.commit();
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
  } catch (const SQLite::Exception&) {
    return false;
  }

 private:
  int StoredVersion() {
    SQLite::Database db = Open(target_.path);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
    int version = 0;
    {
      SQLite::Statement select(db, "SELECT value FROM config WHERE key = 'version'");
      if (select.executeStep()) version = select.getColumn(0).getInt();
    }
    transaction.commit();
    return version;
  }

  const Target target_;
};

}  // namespace

std::unique_ptr<Contender> MakeSqliteCppContender(const Target& target) {
  return std::make_unique<SqliteCppContender>(target);
}

}  // namespace bench

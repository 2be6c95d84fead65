// The C++ wrapper users would pick instead: SQLiteCpp, written the way its
// documentation shows (Database, Transaction, Statement with bound values).
#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "contender.h"
#include "handwritten.h"

namespace bench {
namespace {

using handwritten::Sql;

// Opens the database with the busy timeout and the per-connection pragmas.
SQLite::Database Open(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                      handwritten::kBusyTimeoutMs);
  for (const char* pragma : handwritten::kConnectionPragmas) db.exec(pragma);
  return db;
}

// getText() runs before getBytes() because SQLite may first have to convert the value to text, and
// the length must be that of the converted text. Passing both ends keeps embedded NUL bytes.
Json::Value Text(const SQLite::Column& column) {
  const char* text = column.getText();
  return Json::Value(text, text + column.getBytes());
}

// Reads the row the statement stands on, so executeStep() must have returned true just before. The
// column constants serve both select_user and select_users, whose column orders have to agree.
Json::Value RowToJson(const SQLite::Statement& row) {
  using namespace handwritten;
  return UserObject(Text(row.getColumn(kId)), Text(row.getColumn(kName)),
                    Text(row.getColumn(kDevice)), row.getColumn(kCtime).getInt64(),
                    row.getColumn(kMtime).getInt64());
}

class SqliteCppContender : public Contender {
 public:
  explicit SqliteCppContender(const Target& target) : target_(target) {}

  bool Create(const std::string& id, const std::string& name, const std::string& device) override {
    if (id.empty()) return false;
    return InTransaction([&](SQLite::Database& db) {
      SQLite::Statement insert(db, Sql().insert_user);
      // bindNoCopy lets SQLite read the caller's own strings; they outlive the statement, which
      // ends with this lambda.
      insert.bindNoCopy(1, id);
      insert.bindNoCopy(2, name);
      insert.bindNoCopy(3, device);
      return insert.exec() == 1;
    });
  }

  bool GetUser(const std::string& id, Json::Value& entry) override {
    return InTransaction([&](SQLite::Database& db) {
      SQLite::Statement select(db, Sql().select_user);
      select.bindNoCopy(1, id);
      const bool found = select.executeStep();
      // Without a match `entry` keeps whatever it held before the call.
      if (found) entry = RowToJson(select);
      return found;
    });
  }

  bool Update(const std::string& id, const std::string& name, const std::string& device,
              std::int64_t mtime) override {
    const bool keep = mtime == handwritten::kKeepMtime;
    return InTransaction([&](SQLite::Database& db) {
      SQLite::Statement update(db, keep ? Sql().update_user_keep_mtime : Sql().update_user);
      update.bindNoCopy(1, name);
      update.bindNoCopy(2, device);
      // The mtime is bound just for the statement that sets it; the id is parameter 4 in both.
      if (!keep) update.bind(3, static_cast<int64_t>(mtime));
      update.bindNoCopy(4, id);
      // Zero changed rows means no record matched: the result is false, though the transaction
      // still commits.
      return update.exec() > 0;
    });
  }

  bool Delete(const std::string& id) override {
    return InTransaction([&](SQLite::Database& db) {
      SQLite::Statement remove(db, Sql().delete_user);
      remove.bindNoCopy(1, id);
      return remove.exec() > 0;
    });
  }

  bool GetUserList(Json::Value& users) override {
    return InTransaction([&](SQLite::Database& db) {
      SQLite::Statement select(db, Sql().select_users);
      while (select.executeStep()) users.append(RowToJson(select));
      return true;
    });
  }

  bool EmptySession() override {
    return InTransaction([](SQLite::Database&) { return true; });
  }

  bool SetupDB() override {
    return handwritten::SetupDB(
        target_, [this] { return StoredVersion(); },
        [this](const std::vector<std::string>& schema) {
          try {
            SQLite::Database db = Open(target_.path);
            for (const char* pragma : handwritten::kCreationPragmas) db.exec(pragma);
            SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
            // A statement that throws skips the commit, and the transaction's destructor rolls
            // back the schema statements before it.
            for (const std::string& statement : schema) db.exec(statement);
            transaction.commit();
            return true;
          } catch (const SQLite::Exception&) {
            return false;
          }
        });
  }

 private:
  // The protocol around one statement: a connection, an exclusive
  // transaction around `body`, committed whatever `body` found, closed. Any
  // SQLiteCpp exception is a failure.
  template <typename Body>
  bool InTransaction(const Body& body) {
    try {
      // `db` is declared before `transaction` so that it is destroyed after it: a rollback needs
      // the connection still open.
      SQLite::Database db = Open(target_.path);
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::EXCLUSIVE);
      const bool done = body(db);
      // The statements made inside `body` are already finalized here. If `body` throws, this line
      // is skipped and the transaction rolls back.
      transaction.commit();
      return done;
    } catch (const SQLite::Exception&) {
      return false;
    }
  }

  int StoredVersion() {
    int version = 0;
    // The result is ignored on purpose: a failed read, such as from a missing table, leaves
    // `version` at 0, just as a missing row does.
    InTransaction([&version](SQLite::Database& db) {
      SQLite::Statement select(db, Sql().select_version);
      if (select.executeStep()) version = select.getColumn(0).getInt();
      return true;
    });
    return version;
  }

  const Target target_;
};

}  // namespace

std::unique_ptr<Contender> MakeSqliteCppContender(const Target& target) {
  return std::make_unique<SqliteCppContender>(target);
}

}  // namespace bench

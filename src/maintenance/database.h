// The SQLite connections through which the tool's check, backup and restore
// read and write databases themselves, and the statements they run there.
//
// Every connection, the live database's and the in-memory one alike, runs
// under the library's guard (src/guard/): no code that a database holds runs (an
// access from inside a trigger or a view is refused, there is no virtual
// table module), the schema is not trusted, the connection is defensive,
// and a statement that does more than the guard's kWorkSeconds of SQLite's
// own work (counted in its virtual machine's steps) is
// interrupted. What is read is data:
// it is never run or formatted as code, and the tool quotes it in messages.
//
// The account's live database is opened one way only, LiveDatabase: the
// library's guarded open (no symbolic link, a regular file with one
// name; companions that are not the database's own regular files are never
// opened), as the account when root works in the account's own folder
// (act_as_account.h), in exclusive locking mode (the -shm is never opened
// or mapped), and refused, as by every session of the library, when its
// schema holds code or it claims more pages than its files hold
// (src/guard/schema_guard.h). Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_DATABASE_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_DATABASE_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "maintenance/act_as_account.h"
#include "maintenance/failure.h"
#include "maintenance/inspect.h"

// SOCI's sqlite3 header puts SQLite's C API in this namespace; the tool uses
// it from there, so that a session's connection and the tool's own are of
// one type.
namespace sqlite_api {
struct sqlite3;
}

namespace ORVALoginService {
namespace internal {
class GuardedConnection;
}
}  // namespace ORVALoginService

namespace orvatool {

// The rows of a statement, each column as text (NULL as "").
using Rows = std::vector<std::vector<std::string>>;

// The largest database the tool copies: a restore reads its file whole into
// memory and refuses a larger one, and a backup refuses to make one.
constexpr long long kMaxDatabaseBytes = 1LL << 30;

// The size of a database file's header. Its bytes 18 and 19 say which
// journal writes and reads need: 1 a rollback journal, 2 a write-ahead log.
constexpr std::size_t kHeaderSize = 100;

// Marks the header `header` (at least kHeaderSize bytes) of a database in
// WAL mode as one with a rollback journal; true when it changed it. A copy
// in memory has no -wal, and one in a file must open where no -wal and -shm
// can be made (read-only media).
bool MarkRollbackJournal(unsigned char* header);

// A connection and the statements the tool runs on it.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  sqlite_api::sqlite3* handle() const { return handle_; }

  // Runs the first statement of `sql` to its end, with a deadline of its
  // own, into `rows`. False with `error` set to SQLite's message (and the
  // guard's cause, when the guard stopped it) when it failed.
  bool TryQuery(const std::string& sql, Rows& rows, std::string& error);
  // Runs the first statement of `sql`, its rows (if any) let go.
  bool TryExecute(const std::string& sql, std::string& error);
  // The same as TryQuery; a failure raises Failure "WHAT: MESSAGE" (the
  // message escaped).
  Rows Query(const std::string& sql, const std::string& what);

  // SQLite's `message` for the failure `code` that this connection has just
  // reported, with the guard's cause when the guard made the failure.
  virtual std::string Explain(int code, const std::string& message) = 0;

 protected:
  Connection() = default;

  sqlite_api::sqlite3* handle_ = nullptr;
};

// How LiveDatabase opens the file.
enum class Access {
  // For reading only, writing nothing: opened as every session of the
  // library is, so that a -wal is read, with "PRAGMA query_only" on and no
  // checkpoint of the -wal into the database at the close. A database in
  // WAL mode without its -wal, which SQLite could only open by making one,
  // is read alone (immutable: no lock, no -wal, no -shm).
  kRead,
  // For reading and writing, as every library session.
  kWrite,
};

// The account's live database `db_path`, opened through the library's
// guarded file layer.
class LiveDatabase : public Connection {
 public:
  // Raises Failure "cannot open the database of 'ACCOUNT': ..." when it
  // cannot be opened, or when root cannot act as the account.
  LiveDatabase(const std::string& account, const std::string& db_path, Access access);
  ~LiveDatabase() override;

  // Runs a statement that returns no rows (BEGIN, COMMIT); raises Failure
  // "WHAT: MESSAGE" when it fails.
  void Execute(const std::string& sql, const std::string& what);
  // With the cause the connection's guard adds.
  std::string Explain(int code, const std::string& message) override;

 private:
  // Declared first: the account's rights outlast the session.
  ActAsAccount as_account_;
  std::unique_ptr<ORVALoginService::internal::GuardedConnection> connection_;
};

// A private in-memory database, guarded as every connection of the library
// is (no code it holds runs, a statement's work is counted from its
// preparation, no value passes the guard's kLargestValueBytes): what is
// loaded into it is somebody else's file.
class MemoryDatabase : public Connection {
 public:
  // Raises Failure when SQLite cannot open one.
  MemoryDatabase();
  ~MemoryDatabase() override;

  // Makes `image` (a database file's bytes) the database, read-only.
  // False with `error` set when SQLite does not take it.
  bool Load(const std::string& image, std::string& error);

  std::string Explain(int code, const std::string& message) override;

 private:
  std::unique_ptr<ORVALoginService::internal::GuardedConnection> connection_;
};

// The records of the table "user" on `db`; raises Failure "WHAT: ..." when
// they cannot be counted.
long long CountRecords(Connection& db, const std::string& what);

// SQLite's integrity check of `db`: "ok", or its first ten findings joined
// by "; ". Raises Failure "WHAT: ..." when it cannot run.
std::string IntegrityCheck(Connection& db, const std::string& what);

// Runs `work`, which touches the live database `db_path` of `account`; its
// failure names what keeps the database from being used, when the tool
// sees it (a link, a hard link or a special file at the -wal or -shm, where
// SQLite says only "unable to open database file"), as whoever works on it
// sees it (ActingIdentity).
template <typename Work>
auto OnLiveDatabase(const std::string& account, const std::string& db_path, Work work)
    -> decltype(work()) {
  try {
    return work();
  } catch (const Failure& failure) {
    const std::string blocked =
        ExplainPath(db_path, ActingIdentity(account, db_path, /*acts_as_account=*/true), true);
    if (blocked.empty()) throw;
    throw Failure(std::string(failure.what()) + " (" + blocked + ")");
  }
}

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_DATABASE_H_

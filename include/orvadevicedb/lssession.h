// LSSession: one connection to an account's database with its transaction.
//
// A session owns its connection and its exclusive transaction (begun by the
// ordinary constructor), and commits the transaction when it is destroyed
// unless `should_commit_` was cleared. Queries built on query_session() must
// be destroyed before the session. A session is used by one thread; sessions
// on one file, in any thread or process, take turns through the exclusive
// transaction. Opening and beginning raise soci::soci_error; the destructor
// never throws.
//
// Run as root on a database in a folder that belongs to someone else, the
// session works on the files with that owner's rights only, from before the
// open to after the close (the calling thread's file-system ids; construct
// and destroy a session on the same thread). No code that the database holds
// runs: a statement that would run a trigger, a view or a virtual table's
// module fails when it is prepared, before any record is read or written
// (raised by the builders, false from a raw statement; explain() names the
// object). The connection runs under the library's own guard
// (src/guard/), whatever query library opened it.
#ifndef ORVADEVICEDB_LSSESSION_H_
#define ORVADEVICEDB_LSSESSION_H_

#include <memory>
#include <string>

#include "orvadbquery/session.h"
#include "orvadbquery/transaction.h"

#pragma GCC visibility push(default)

namespace ORVALoginService {

class __attribute__((visibility("hidden"))) FileRights;   // the library's own (src/rights.h)
class __attribute__((visibility("hidden"))) ProcessTurn;  // the library's own (lssession.cpp)
namespace internal {
class __attribute__((visibility("hidden"))) ConnectionGuard;  // src/guard/connection_guard.h
}

class LSSession {
 public:
  // Selects the constructor that opens the connection without a transaction.
  struct not_start_with_transaction_tag {};

  // Opens `db_path` (created when missing), applies the per-connection
  // pragmas and begins an exclusive transaction.
  explicit LSSession(const std::string& db_path);
  // Opens `db_path` and applies the pragmas; no transaction is begun, so each
  // statement takes effect by itself until RestartTransaction().
  LSSession(const std::string& db_path, not_start_with_transaction_tag);

  LSSession(const LSSession&) = delete;
  LSSession& operator=(const LSSession&) = delete;

  // Commits the held transaction while `should_commit_` is true, otherwise
  // abandons it; then closes the connection. A failed commit is logged.
  virtual ~LSSession();

  // Commits the held transaction if `should_commit_` is true. A commit that
  // fails is logged and remembered (commit_failed()), and the failed
  // transaction is rolled back and no longer held.
  virtual void CommitTransaction();
  // Ends the held transaction (abandoned unless committed) and begins a new
  // exclusive one. Raises when the new one cannot begin; none is held then.
  virtual void ResetTransaction();

  // CommitTransaction(), ResetTransaction(), then `should_commit_` = true.
  void RestartTransaction();

  // The connection, the same object for the whole life of the session.
  orvadbquery::Session& query_session() { return *query_session_; }

  // "PRAGMA cache_size = 1000", "PRAGMA temp_store = 2",
  // "PRAGMA synchronous = 1"; logs once and stops at the first that fails.
  void InitPragma();

  // Runs the file of ';'-separated SQL statements at `path` on the connection,
  // inside whatever transaction is held. True when the file was read and every
  // statement succeeded. A statement that fails is logged and the run goes on,
  // unless SQLite ended the transaction by itself (the run stops there, so
  // that nothing after it takes effect on its own).
  [[nodiscard]] bool ExecuteSQLFile(const std::string& path);

  // True once a commit of this session has failed.
  bool commit_failed() const { return commit_failed_; }

  // SQLite's message for the per-connection pragma that failed; empty when
  // they all ran. The session goes on after such a failure; what fails
  // later names this as its first cause.
  const std::string& pragma_failure() const { return pragma_failure_; }

  // SQLite's `message` for the failure that the last statement run on
  // query_session() reported (its error_code()), with the cause the
  // connection's guard knows: a statement stopped at its deadline, an access
  // refused from inside a trigger or a view (named), the whole lock wait
  // spent, a file the system would not open, read or write. The library's
  // own (not exported).
  __attribute__((visibility("hidden"))) std::string explain(const std::string& message);

  // True: the held transaction is committed at CommitTransaction() and at
  // destruction. Clear it to abandon the current transaction's work.
  bool should_commit_;

 private:
  // The library's own (not exported): both constructors come here.
  __attribute__((visibility("hidden")))
  LSSession(const std::string& db_path, bool begin_transaction);

  // This process's turn on the database, taken before anything else and
  // given back after everything: one connection of the process at a time.
  std::unique_ptr<ProcessTurn> turn_;
  // Declared before the connection, so that the rights it gives last until
  // the connection has closed.
  std::unique_ptr<FileRights> rights_;
  // What the connection runs under; declared before it, so that it outlasts
  // the connection's close.
  std::unique_ptr<internal::ConnectionGuard> guard_;
  std::shared_ptr<orvadbquery::Session> query_session_;
  std::shared_ptr<orvadbquery::ExclusiveTransaction> transaction_;
  bool commit_failed_;
  std::string pragma_failure_;
};

}  // namespace ORVALoginService

#pragma GCC visibility pop

#endif  // ORVADEVICEDB_LSSESSION_H_

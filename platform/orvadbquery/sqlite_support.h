// The few things the query library does with SQLite's C API directly. They
// live apart from the SOCI code because SOCI's sqlite3 header wraps
// <sqlite3.h> in a namespace of its own.
#ifndef ORVADBQUERY_SQLITE_SUPPORT_H_
#define ORVADBQUERY_SQLITE_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;

namespace orvadbquery {

class Session;

namespace detail {

// The name of a VFS that wraps SQLite's default one and refuses a database
// reached through a symbolic link, or a main database file that is not a
// regular file with a single link; every file of such a database is checked
// again right after the unix VFS opened it. It knows no file but a
// database's own and its "-wal", "-shm" and "-journal": every other name
// SQLite asks about (the super-journal a hot journal names, and the child
// journals listed there) does not exist, is never opened and never
// deleted, and only a database's own "-journal" and "-wal" are deleted. A
// read of a "-wal"'s frames whose page is not of the database's page size
// fails with SQLITE_CORRUPT. Registered on first use; thread-safe.
__attribute__((visibility("hidden"))) const char* SafeVfsName();

// A "file:" URI that names exactly `path`, with every character outside the
// URI's unreserved set percent-encoded, opened through SafeVfsName(), with
// `parameters` ("&mode=ro", say) after the VFS's name.
__attribute__((visibility("hidden"))) std::string SafeFileUri(const std::string& path,
                                                              const std::string& parameters = "");

// " (system error E: TEXT)" for the last open of a database's file (or a
// companion's) through SafeVfsName() that failed on this thread since
// ForgetOpenFailure() or the last open began; empty when none failed. What
// a failed sqlite3_open_v2 leaves of the cause once the connection is
// closed.
__attribute__((visibility("hidden"))) std::string LastOpenFailure();
__attribute__((visibility("hidden"))) void ForgetOpenFailure();

// True when the SQLite this process runs reads a "file:" name as a URI
// (compiled with SQLITE_USE_URI, as Debian's is, or configured so).
__attribute__((visibility("hidden"))) bool UrisEnabled();

// What every connection of the library runs under, for as long as it is
// open: it is made right after the open and destroyed after the close.
//
// - Locks are waited for in short, slightly varied pauses for up to
//   `lock_wait_seconds` in all over the connection's life (however many of
//   its statements meet a lock), then SQLITE_BUSY. Unlike SQLite's own busy handler,
//   whose pauses grow to 100 ms, a session that has waited long polls as
//   often as one that just began, so it is not overtaken again and again by
//   newcomers.
// - A statement's own work is bounded by `work_seconds`, counted in steps
//   of SQLite's virtual machine (calibrated in sqlite_support.cpp): past
//   that, SQLite interrupts it (SQLITE_INTERRUPT), so a database made to
//   loop ends with a clear error. Only SQLite's steps count: not lock
//   waits, not the caller's time between rows, not the time the process
//   was not running. The count starts when a statement is prepared (the
//   authorizer sees every preparation), by the library or by a caller on
//   the connection directly.
// - Code that the database holds never runs: every access made from inside
//   a trigger or a view is refused when the statement is prepared
//   (SQLITE_AUTH), no virtual table module is there to run, the schema is
//   not trusted (SQLITE_DBCONFIG_TRUSTED_SCHEMA off) and the connection is
//   defensive (SQLITE_DBCONFIG_DEFENSIVE).
// - A double-quoted name that matches no column is an error, not the string
//   literal SQLite would otherwise take it for.
class __attribute__((visibility("hidden"))) ConnectionGuard {
 public:
  ConnectionGuard(void* connection, int lock_wait_seconds, int work_seconds);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // SQLite's `message` for the failure `code`, with the cause this guard
  // knows of when it made the failure itself (a statement interrupted at
  // its deadline, an access refused from inside a trigger or a view, or
  // from inside a query the statement names itself in a WITH clause, which
  // SQLite names as it names a view), or else, for a file that could not be
  // opened, read or written, SQLite's extended result code and the system's
  // error (sqlite3_system_errno).
  std::string Explain(int code, const std::string& message);

  // Called by SQLite.
  static int OnBusy(void* guard, int count);
  static int OnProgress(void* guard);
  static int OnAuthorize(void* guard, int action, const char* a, const char* b,
                         const char* database, const char* inner);

 private:
  using Clock = std::chrono::steady_clock;

  std::string SchemaType(const std::string& name);
  // A statement is prepared: its count of steps starts again.
  void StatementStarts();

  sqlite3* const db_;
  const Clock::duration lock_wait_;
  const int work_seconds_;
  // The progress handler's calls (one every kProgressSteps steps) that a
  // statement may take, and those it has taken since its preparation.
  const std::int64_t work_checks_;
  std::int64_t checks_ = 0;
  Clock::duration waited_{};  // for locks, over the connection's life
  bool interrupted_ = false;  // the last statement passed its deadline
  std::string refused_;       // the trigger or view the last refusal came from
};

// The sqlite3* beneath the session's SOCI connection. The one place that
// reaches into SOCI's sqlite3 backend.
__attribute__((visibility("hidden"))) void* Connection(Session& session);

// SQLite's message for the failure `code` that the session's connection has
// just reported, with the cause its ConnectionGuard adds.
__attribute__((visibility("hidden"))) std::string ErrorMessage(Session& session, int code);

// Runs the first statement of `sql` on the session's connection to its end,
// straight on SQLite's C API (the pragmas, "BEGIN", "COMMIT" and raw
// statements of every operation need none of SOCI's data exchange). Returns
// SQLite's result code, 0 on success, and with `record_outcome` leaves it and
// SQLite's message in the session's error_code() and error_message().
__attribute__((visibility("hidden"))) int RunStatement(Session& session, const std::string& sql,
                                                       bool record_outcome = true);

// True while the connection is inside a transaction (not in autocommit).
__attribute__((visibility("hidden"))) bool InTransaction(Session& session);

}  // namespace detail
}  // namespace orvadbquery

#endif  // ORVADBQUERY_SQLITE_SUPPORT_H_

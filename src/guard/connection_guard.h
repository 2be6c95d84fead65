// What every connection of the library runs under, for as long as it is
// open: put on it right after the open, before any statement, and destroyed
// after the close. Private to the library.
//
// - Locks are waited for in short, slightly varied pauses for up to
//   kBusyTimeoutSeconds in all over the connection's life (however many of
//   its statements meet a lock), then SQLITE_BUSY. Unlike SQLite's own busy
//   handler, whose pauses grow to 100 ms, a connection that has waited long
//   polls as often as one that just began, so it is not overtaken again and
//   again by newcomers.
// - A statement's own work is bounded by kWorkSeconds, counted in steps of
//   SQLite's virtual machine from the statement's preparation (the
//   authorizer sees every preparation, the library's or a caller's on the
//   connection directly): past that, SQLite interrupts it
//   (SQLITE_INTERRUPT). Lock waits, the caller's time between rows and the
//   time the process was not running do not count.
// - Code that the database holds never runs: every access made from inside
//   a trigger or a view is refused when the statement is prepared
//   (SQLITE_AUTH), no virtual table module is there to run, the schema is
//   not trusted and the connection is defensive.
// - No string or blob passes kLargestValueBytes ("string or blob too big").
// - A double-quoted name that matches no column is an error, not the string
//   literal SQLite would otherwise take it for.
#ifndef ORVADEVICEDB_SRC_GUARD_CONNECTION_GUARD_H_
#define ORVADEVICEDB_SRC_GUARD_CONNECTION_GUARD_H_

#include <chrono>
#include <cstdint>
#include <string>

struct sqlite3;

namespace ORVALoginService {
namespace internal {

// How long a connection waits for locks over its whole life.
constexpr int kBusyTimeoutSeconds = 10;
// The most work a statement does before it is interrupted, counted from its
// preparation in steps of SQLite's virtual machine: as many as SQLite does
// in this many seconds on the machine the guard was calibrated on.
constexpr int kWorkSeconds = 10;
// The largest string or blob a statement makes or reads: what a schema's
// default computes in one step of SQLite's, out of the deadline's reach,
// takes this much memory at most.
constexpr int kLargestValueBytes = 64 << 20;

class ConnectionGuard {
 public:
  // Puts the open connection `connection` (an sqlite3*) under the guard.
  explicit ConnectionGuard(void* connection);
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // SQLite's `message` for the failure `code` that a statement of the
  // connection has just reported, with the cause this guard knows of when
  // it made the failure itself (a statement interrupted at its deadline, an
  // access refused from inside a trigger, a view or a query named in a WITH
  // clause, the whole lock wait spent, a "-wal" of another page size), or
  // else, for a file that could not be opened, read or written, SQLite's
  // extended result code and the system's error. The same answer until the
  // next statement is prepared; a message that holds the cause already is
  // given back as it is.
  [[nodiscard]] std::string Explain(int code, const std::string& message);

  // Called by SQLite.
  static int OnBusy(void* guard, int count);
  static int OnProgress(void* guard);
  static int OnAuthorize(void* guard, int action, const char* a, const char* b,
                         const char* database, const char* inner);

 private:
  using Clock = std::chrono::steady_clock;

  std::string SchemaType(const std::string& name);
  std::string Cause(int code);
  // A statement is prepared: its count of steps starts again.
  void StatementStarts();

  sqlite3* const db_;
  const Clock::duration lock_wait_;
  // The progress handler's calls (one every kProgressSteps steps) that a
  // statement may take, and those it has taken since its preparation.
  const std::int64_t work_checks_;
  std::int64_t checks_ = 0;
  Clock::duration waited_{};  // for locks, over the connection's life
  bool interrupted_ = false;  // the last statement passed its deadline
  std::string refused_;       // the trigger or view the last refusal came from
};

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_GUARD_CONNECTION_GUARD_H_

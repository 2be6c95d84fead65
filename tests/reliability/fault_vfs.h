// A SQLite VFS that wraps the default one and fails chosen calls: the nth
// open, write, sync or lock, once or from then on, or every write once a
// byte budget is spent (a full disk). Install() registers it as the default
// before the query library registers its own VFS, which then wraps this one.
//
// The fault settings are process-wide atomics; arm them, run the code under
// test, then clear them. Counting starts at Arm().
#ifndef ORVADEVICEDB_TESTS_RELIABILITY_FAULT_VFS_H_
#define ORVADEVICEDB_TESTS_RELIABILITY_FAULT_VFS_H_

namespace reliability {
namespace fault {

enum class Kind { kOpen, kWrite, kSync, kLock, kFullDisk };
const char* Name(Kind kind);

// Registers the VFS as SQLite's default; idempotent. Must run before the
// first session of the process opens.
void Install();

// From now on, count calls of `kind` and fail the `nth` one (1-based) with
// the kind's error; with `sticky`, every later one fails too. For kFullDisk,
// `nth` is the number of writes that still succeed; every later write fails
// with SQLITE_FULL (always sticky).
void Arm(Kind kind, long nth, bool sticky);
// Stops failing calls (counting goes on until the next Arm()).
void Clear();
// Calls of the armed kind since Arm().
long Calls();
// Calls that were failed since Arm().
long Failed();

}  // namespace fault
}  // namespace reliability

#endif  // ORVADEVICEDB_TESTS_RELIABILITY_FAULT_VFS_H_

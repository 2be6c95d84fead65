// Test support: a SQLite VFS that wraps the default one (wrapping_vfs) and
// fails chosen calls on demand: the nth open, write, sync or lock, once, for
// a number of calls or from then on, or every write once a byte budget is
// spent (a full disk). fault_vfs.cpp registers it as the default VFS while
// the program starts, before the query library registers its own VFS (which
// wraps whatever is the default then), so every database the code under
// test opens goes through it. Disarmed it only passes calls on. The settings
// are process-wide atomics: arm them from the test's thread, run the code
// under test (any thread), then disarm them.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_

namespace testsupport {
namespace fault_vfs {

// The calls that can be failed, each with its own error: an open
// (SQLITE_CANTOPEN), a write (SQLITE_IOERR_WRITE), a sync
// (SQLITE_IOERR_FSYNC), a lock of any level or of the WAL index
// (SQLITE_IOERR_LOCK, SQLITE_IOERR_SHMLOCK), a SHARED lock alone
// (SQLITE_IOERR_LOCK), and a write on a full disk (SQLITE_FULL).
enum class Kind { kOpen, kWrite, kSync, kLock, kSharedLock, kFullDisk };
const char* Name(Kind kind);

// From now on, counts the calls of `kind` and fails the `nth` one (1-based);
// with `sticky`, every later one too. For kFullDisk, `nth` is the number of
// writes that still succeed; every later write fails (always sticky). Stops
// whatever else was armed.
void Arm(Kind kind, long nth, bool sticky);
// Stops failing calls; the counts of Calls() and Failed() stay.
void Clear();
// Calls of the kind armed last, since Arm().
long Calls();
// Calls that were failed since Arm().
long Failed();

// Every xWrite and xSync fails with an I/O error while set.
void FailWrites(bool on);
// The next `count` xLock calls that take a SHARED lock fail with an I/O
// error.
void FailNextSharedLocks(int count);
// The next `count` xWrite calls fail with the SQLite result `code` (for
// example SQLITE_FULL or SQLITE_IOERR_WRITE).
void FailNextWrites(int count, int code);
// Back to passing everything on, FailedCalls() back to 0.
void Disarm();
// How many calls were failed since the last Disarm().
int FailedCalls();

}  // namespace fault_vfs
}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_

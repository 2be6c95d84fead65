// Test support: a SQLite VFS that wraps the default one and fails writes,
// syncs or locks on demand. fault_vfs.cpp registers it as the default VFS
// while the program starts, before the query library registers its own VFS
// (which wraps whatever is the default then), so every database the code
// under test opens goes through it. Disarmed it only passes calls on.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_

namespace testsupport {
namespace fault_vfs {

// Every xWrite and xSync fails with an I/O error while set.
void FailWrites(bool on);
// The next `count` xLock calls that take a SHARED lock fail with an I/O
// error.
void FailNextSharedLocks(int count);
// The next `count` xWrite calls fail with the SQLite result `code` (for
// example SQLITE_FULL or SQLITE_IOERR_WRITE).
void FailNextWrites(int count, int code);
// Back to passing everything on.
void Disarm();

// How many calls were failed since the last Disarm().
int FailedCalls();

}  // namespace fault_vfs
}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_FAULT_VFS_H_

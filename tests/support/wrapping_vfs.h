// Test support: a SQLite VFS that wraps the default one and passes every
// call on, except where a hook says to fail it. The fault-injecting VFSes of
// the unit tests and of the reliability suite are built on it.
//
// Register() makes it the default VFS; it must run before the query library
// opens its first session, so that the query library's own VFS (which wraps
// whatever is the default then) wraps this one. Hooks may be called from any
// thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_

namespace wrapping_vfs {

// Each hook runs before the call it names; it returns 0 (SQLITE_OK) to let
// the call through, or the error code the call returns instead. A null hook
// lets every call through.
struct Hooks {
  int (*open)() = nullptr;
  int (*write)() = nullptr;
  int (*sync)() = nullptr;
  int (*lock)(int level) = nullptr;
  int (*shm_lock)(int flags) = nullptr;
};

// Registers the VFS `name` with `hooks` as SQLite's default. Once per
// program.
void Register(const char* name, const Hooks& hooks);

}  // namespace wrapping_vfs

#endif  // ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_

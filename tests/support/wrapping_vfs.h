// Test support: a SQLite VFS that wraps the default one and passes every
// call on, except where a hook says to fail it. The fault-injecting VFS
// (fault_vfs) and the reliability suite's power-cut model are built on it.
//
// Register() makes it the default VFS; it must run before the query library
// opens its first session, so that the query library's own VFS (which wraps
// whatever is the default then) wraps this one. Hooks may be called from any
// thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_

struct sqlite3_file;

namespace testsupport {
namespace wrapping_vfs {

// The calls a file hook is told of.
enum class Call {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kTruncate,
  kSync,
  kFileSize,
  kLock,
  kUnlock,
  kShm,  // map, lock, barrier or unmap of the WAL index
  kDelete,
  kOther,  // file controls, sector size, device characteristics, fetch
};

// One call on a file, as a file hook sees it.
struct FileCall {
  Call call;
  // The name SQLite opened the file by (kDelete: the name deleted); null
  // for a temporary file.
  const char* path;
  // kOpen: SQLite's open flags; kDelete: its sync-the-folder flag.
  int flags;
  // kWrite: the bytes and their place; kTruncate: the new size in offset.
  const void* data;
  int amount;
  long long offset;
  // The real VFS's file (null for kOpen before it ran, and kDelete): an
  // after hook may read it through its methods, but for kClose, where it is
  // closed by then and only tells which file it was. Never close it.
  sqlite3_file* real;
};

// Each hook runs before the call it names; it returns 0 (SQLITE_OK) to let
// the call through, or the error code the call returns instead. A null hook
// lets every call through.
struct Hooks {
  int (*open)() = nullptr;
  int (*write)() = nullptr;
  int (*sync)() = nullptr;
  int (*lock)(int level) = nullptr;
  int (*shm_lock)(int flags) = nullptr;
  // Told of every call, with its file, before it runs (after the hooks
  // above let it through): 0 lets it through, anything else is returned
  // instead. `after` is told of each call that `before` let through, once it
  // ran, with its result.
  int (*before)(const FileCall& call) = nullptr;
  void (*after)(const FileCall& call, int rc) = nullptr;
};

// Registers the VFS `name` with `hooks` as SQLite's default. Once per
// program.
void Register(const char* name, const Hooks& hooks);

}  // namespace wrapping_vfs
}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_WRAPPING_VFS_H_

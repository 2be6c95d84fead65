#include "sqlite_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace orvadbquery {
namespace detail {
namespace {

constexpr const char kSafeVfsName[] = "orva-safe";

sqlite3_vfs g_safe_vfs;

sqlite3_vfs* RealVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// SQLite resolves links in xFullPathname and reports it with
// SQLITE_OK_SYMLINK; opening through a link is refused here. The file itself
// is then opened with O_NOFOLLOW by the unix VFS, so a link swapped in later
// is refused too.
int SafeFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  int rc = RealVfs(vfs)->xFullPathname(RealVfs(vfs), name, size, out);
  return rc == SQLITE_OK_SYMLINK ? SQLITE_CANTOPEN_SYMLINK : rc;
}

// A main database file must be a regular file of its own: not a FIFO or
// device (a read could block forever), and not a hard link to a file that
// lives elsewhere under another owner.
//
// The file is looked at through an O_PATH descriptor. Closing a descriptor
// opened for reading would drop every POSIX lock this process holds on the
// file, those of other connections in other threads included: another
// process could then take the file for its own (checkpoint and reset the
// WAL under a live reader) and corrupt the database. An O_PATH descriptor
// holds no locks and drops none.
bool IsAcceptableMainDatabase(const char* name) {
  int fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // SQLite creates it
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink <= 1;
  close(fd);
  return ok;
}

int SafeOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr &&
      !IsAcceptableMainDatabase(name)) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  return RealVfs(vfs)->xOpen(RealVfs(vfs), name, file, flags, out_flags);
}

void RegisterSafeVfs() {
  sqlite3_initialize();
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return;
  g_safe_vfs = *real;
  g_safe_vfs.pNext = nullptr;
  g_safe_vfs.zName = kSafeVfsName;
  g_safe_vfs.pAppData = real;
  g_safe_vfs.xOpen = SafeOpen;
  g_safe_vfs.xFullPathname = SafeFullPathname;
  sqlite3_vfs_register(&g_safe_vfs, 0);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// One wait of a connection is a run of calls from SQLite with count 0, 1, 2,
// ...; a connection is used by one thread at a time, so the start of the
// current wait is the thread's own.
thread_local std::chrono::steady_clock::time_point t_wait_start;

int WaitForTurn(void* timeout_ms, int count) {
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) t_wait_start = now;
  const auto limit = std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(timeout_ms));
  if (now - t_wait_start >= limit) return 0;
  thread_local std::minstd_rand random(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<unsigned>(now.time_since_epoch().count())));
  std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1500));
  return 1;
}

}  // namespace

void WaitForLocksFairly(void* connection, int timeout_seconds) {
  sqlite3_busy_handler(static_cast<sqlite3*>(connection), WaitForTurn,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(timeout_seconds) * 1000));
}

const char* SafeVfsName() {
  static std::once_flag once;
  std::call_once(once, RegisterSafeVfs);
  return kSafeVfsName;
}

std::string SafeFileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  // "file://" and an empty authority before an absolute path, so that a path
  // starting with "//" is not read as a host name.
  std::string uri = path.front() == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (IsUnreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?vfs=";
  uri += SafeVfsName();
  return uri;
}

}  // namespace detail
}  // namespace orvadbquery

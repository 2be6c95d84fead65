#include "sqlite_support.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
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

// The files of the databases opened here: each main database's name and,
// through it, its "-wal", "-shm" and "-journal" companions. Never shrinks;
// it holds one name per database the process has opened.
std::mutex g_guarded_mutex;
std::set<std::string>* g_guarded = new std::set<std::string>();

void Guard(const char* main_database) {
  std::lock_guard<std::mutex> lock(g_guarded_mutex);
  g_guarded->insert(main_database);
}

bool IsGuarded(const char* path) {
  const std::string name(path);
  std::lock_guard<std::mutex> lock(g_guarded_mutex);
  if (g_guarded->count(name) != 0) return true;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const size_t length = std::strlen(suffix);
    if (name.size() > length && name.compare(name.size() - length, length, suffix) == 0 &&
        g_guarded->count(name.substr(0, name.size() - length)) != 0) {
      return true;
    }
  }
  return false;
}

typedef int (*OpenCall)(const char*, int, int);
OpenCall g_real_open = nullptr;

// Every file the unix VFS opens passes through here. A database of ours and
// its companions must be regular files with no other name, as seen right
// after the open and before SQLite reads, writes, chmods or (when running as
// root) chowns them: otherwise a hard link planted in a folder its owner
// controls would have a privileged caller change a file elsewhere. Symbolic
// links are already refused (O_NOFOLLOW).
//
// Link counts prove little, though: the planted link can be removed while
// the file is opened and looked at, and the kernel may even report the
// count of a name in the middle of its removal. What settles it is the
// owner, which only root can change: a privileged thread that works on an
// account's files as that account (setfsuid, see the library's setup) only
// takes files that belong to the account.
//
// A FIFO planted under a companion's name would block the open itself, so a
// file of ours is opened without waiting (O_NONBLOCK does nothing to a
// regular file and is taken off again once the file is accepted).
int GuardedOpen(const char* path, int flags, int mode) {
  if (!IsGuarded(path)) return g_real_open(path, flags, mode);
  const int fd = g_real_open(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat opened {};
  struct stat named {};
  // setfsuid with an invalid id changes nothing and returns the current one.
  const uid_t acting_as = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lstat(path, &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && named.st_nlink == 1 &&
      (acting_as == geteuid() || opened.st_uid == acting_as)) {
    if ((flags & O_NONBLOCK) == 0) (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  close(fd);
  errno = EPERM;
  return -1;
}

// Puts GuardedOpen in front of the unix VFS's open(). All of SQLite's unix
// VFSes share that one system call table.
void GuardUnixOpen() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) {
    return;
  }
  g_real_open = reinterpret_cast<OpenCall>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
  if (g_real_open == nullptr) return;
  unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(GuardedOpen));
}

int SafeOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) Guard(name);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr && !IsAcceptableMainDatabase(name)) {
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
  GuardUnixOpen();
  sqlite3_vfs_register(&g_safe_vfs, 0);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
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
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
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

bool UrisEnabled() {
  // Only an SQLite that parses the name as a URI can answer "no such vfs";
  // one that takes it as a file name looks for a file (read-only: it
  // creates nothing) and fails otherwise, whatever the folder holds. The
  // answer cannot change once SQLite is initialised.
  static const bool enabled = [] {
    sqlite3* probe = nullptr;
    const int rc = sqlite3_open_v2("file:orva-uri-probe?vfs=orva-no-such-vfs", &probe,
                                   SQLITE_OPEN_READONLY, nullptr);
    const bool parsed = rc == SQLITE_ERROR && probe != nullptr &&
                        std::strstr(sqlite3_errmsg(probe), "no such vfs") != nullptr;
    sqlite3_close(probe);
    return parsed;
  }();
  return enabled;
}

}  // namespace detail
}  // namespace orvadbquery

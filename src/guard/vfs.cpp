#include "guard/vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "database_files.h"
#include "guard/vfs_files.h"

namespace ORVALoginService {
namespace internal {
namespace {

constexpr const char kGuardedVfsName[] = "orva-safe";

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
// device (a read could block forever, and opening a device does whatever
// its driver does on an open), and not a hard link to a file that lives
// elsewhere under another owner. It is looked at by its name, without
// following a link, before anything opens it: the check right after the
// open (GuardedOpen) would refuse such a file too, but only once it has
// been opened.
//
// No descriptor is opened for the look: closing one opened for reading
// would drop every POSIX lock this process holds on the file, those of
// other connections in other threads included, and another process could
// then take the file for its own (checkpoint and reset the WAL under a live
// reader) and corrupt the database.
bool IsAcceptableMainDatabase(const char* name) {
  struct stat st {};
  if (lstat(name, &st) != 0) return errno == ENOENT;  // SQLite creates it
  return UnacceptableFile(st) == nullptr;
}

// The files of the databases opened here: each main database's name and,
// through it, its "-wal", "-shm" and "-journal" companions. Never shrinks;
// it holds one name per database the process has opened. Looked up by
// std::string_view (std::less<>), so that a name SQLite asks about is
// compared where it is, without a copy.
std::mutex g_guarded_mutex;
std::set<std::string, std::less<>>& Guarded() {
  static auto* const guarded = new std::set<std::string, std::less<>>();
  return *guarded;
}

void Guard(const char* main_database) {
  std::lock_guard<std::mutex> lock(g_guarded_mutex);
  if (Guarded().count(std::string_view(main_database)) == 0) Guarded().insert(main_database);
}

// True when `name` is `suffix` after the name of a main database opened
// here. The caller holds g_guarded_mutex.
bool IsCompanionOfGuarded(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         Guarded().count(name.substr(0, name.size() - suffix.size())) != 0;
}

bool IsGuarded(const char* path) {
  const std::string_view name(path);
  std::lock_guard<std::mutex> lock(g_guarded_mutex);
  if (Guarded().count(name) != 0) return true;
  for (const Companion& companion : kCompanions) {
    if (IsCompanionOfGuarded(name, companion.suffix)) return true;
  }
  return false;
}

typedef int (*OpenCall)(const char*, int, int);
OpenCall g_real_open = nullptr;

// The errno of the last open of a database's file that failed on this
// thread, 0 when none has since SafeOpen began: SQLite keeps it nowhere
// once a failed open has closed the connection, and a read-write open that
// failed for a system limit is followed by a read-only one that may work.
thread_local int t_open_errno = 0;

// True for an errno that says a limit of the system was met, not that the
// file may not be written.
bool IsLimit(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
         error == EFBIG || error == EDQUOT;
}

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
  if (fd < 0) {
    t_open_errno = errno;
    return fd;
  }
  struct stat opened {};
  struct stat named {};
  // setfsuid with an invalid id changes nothing and returns the current one.
  const uid_t acting_as = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lstat(path, &named) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && named.st_nlink == 1 &&
      (opened.st_uid == acting_as || acting_as == geteuid())) {
    // F_SETFL takes only the status flags (O_APPEND, O_NONBLOCK, ...) from
    // its argument: the caller's own flags are what the file had but for
    // O_NONBLOCK.
    if ((flags & O_NONBLOCK) == 0) (void)fcntl(fd, F_SETFL, flags);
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

// True when `path` is the "-journal" or "-wal" of a database opened here:
// the only files SQLite may delete.
bool IsDeletableCompanion(const char* path) {
  const std::string_view name(path);
  std::lock_guard<std::mutex> lock(g_guarded_mutex);
  for (const Companion& companion : kCompanions) {
    if (companion.holds_changes && IsCompanionOfGuarded(name, companion.suffix)) return true;
  }
  return false;
}

#ifndef SQLITE_OPEN_SUPER_JOURNAL
#define SQLITE_OPEN_SUPER_JOURNAL SQLITE_OPEN_MASTER_JOURNAL
#endif

int SafeOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) Guard(name);
  bool refused = false;
  if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
    // Only a transaction over attached databases writes one, and none is
    // ever attached here: the name comes from a journal someone else wrote.
    refused = true;
  } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    refused = !IsAcceptableMainDatabase(name);
  } else if (name != nullptr) {
    // A named file that is not a companion of a database opened here.
    refused = !IsGuarded(name);
  }
  if (refused) {
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  t_open_errno = 0;
  // A link put in place after SQLite resolved the name is not followed
  // either, whatever the opener asked for.
  if (name != nullptr) flags |= SQLITE_OPEN_NOFOLLOW;
  int opened_flags = 0;
  int rc = SQLITE_OK;
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    rc = OpenWal(RealVfs(vfs), name, file, flags, &opened_flags);
  } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    rc = OpenMain(RealVfs(vfs), name, file, flags, &opened_flags);
  } else {
    rc = RealVfs(vfs)->xOpen(RealVfs(vfs), name, file, flags, &opened_flags);
  }
  // The unix VFS opens a file read-only when it could not open it for
  // writing, whatever the reason; one that a limit kept from being opened
  // for writing (no free descriptor) would fail later as "attempt to write
  // a readonly database", the limit unnamed. It is not opened at all.
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_READWRITE) != 0 &&
      (opened_flags & SQLITE_OPEN_READONLY) != 0 && IsLimit(t_open_errno)) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  if (out_flags != nullptr) *out_flags = opened_flags;
  return rc;
}

// SQLite asks whether a file exists for a database's journal and WAL, and
// for the super-journal a hot journal names (and the child journals listed
// in it). A name of someone else's choosing does not exist here: a journal
// that names a super-journal that is not there belongs to a transaction
// that committed, so SQLite deletes that journal (the database's own) and
// neither plays it back nor opens or deletes the file it names.
int SafeAccess(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  if (!IsGuarded(name)) {
    *result = 0;
    return SQLITE_OK;
  }
  return RealVfs(vfs)->xAccess(RealVfs(vfs), name, flags, result);
}

int SafeDelete(sqlite3_vfs* vfs, const char* name, int sync_folder) {
  if (!IsDeletableCompanion(name)) return SQLITE_IOERR_DELETE;
  return RealVfs(vfs)->xDelete(RealVfs(vfs), name, sync_folder);
}

void RegisterSafeVfs() {
  sqlite3_initialize();
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return;
  g_safe_vfs = *real;
  g_safe_vfs.pNext = nullptr;
  g_safe_vfs.zName = kGuardedVfsName;
  g_safe_vfs.pAppData = real;
  g_safe_vfs.szOsFile = real->szOsFile + static_cast<int>(kWrapperBytes);
  g_safe_vfs.xOpen = SafeOpen;
  g_safe_vfs.xAccess = SafeAccess;
  g_safe_vfs.xDelete = SafeDelete;
  g_safe_vfs.xFullPathname = SafeFullPathname;
  GuardUnixOpen();
  sqlite3_vfs_register(&g_safe_vfs, 0);
}

}  // namespace

void ForgetOpenFailure() { t_open_errno = 0; }

std::string LastOpenFailure() {
  if (t_open_errno == 0) return "";
  return " (system error " + std::to_string(t_open_errno) + ": " + std::strerror(t_open_errno) +
         ")";
}

const char* GuardedVfsName() {
  static std::once_flag once;
  std::call_once(once, RegisterSafeVfs);
  return kGuardedVfsName;
}

}  // namespace internal
}  // namespace ORVALoginService

#include "backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database_files.h"
#include "maintenance/database.h"
#include "maintenance/fd.h"
#include "maintenance/inspect.h"
#include "maintenance/text.h"
#include "orvadevicedb/setup.h"
#include "schema.h"
#include "transfer.h"

namespace orvatool {
namespace {

// SOCI's sqlite3 header puts SQLite's API in a namespace of its own.
namespace sq = sqlite_api;

// The database file's header starts with the magic text (its NUL included).
constexpr const char kSqliteMagic[] = "SQLite format 3";

// SQLite's integrity check, up to the first ten findings.
constexpr const char kIntegrityCheck[] = "PRAGMA integrity_check(10)";

// How much of a candidate file one read takes.
constexpr size_t kReadChunk = size_t{64} * 1024;
// How many pages one step of a backup copies (1 MiB of 4096-byte pages):
// the copy goes to its file a step at a time, never whole into memory.
constexpr int kPagesPerStep = 256;

std::string SystemError(int error) { return std::strerror(error); }

long long CountRecords(Connection& db, const std::string& what) {
  return std::stoll(db.Query("SELECT count(*) FROM \"user\"", what).at(0).at(0));
}

// "ok", or SQLite's findings (the first few), joined by "; ".
std::string IntegrityCheck(Connection& db, const std::string& what) {
  std::string findings;
  for (const std::vector<std::string>& row : db.Query(kIntegrityCheck, what)) {
    findings += (findings.empty() ? "" : "; ") + row.at(0);
  }
  return findings;
}

// Copies every page of `from` into `to` in one step: one read transaction on
// the source, one write transaction on the destination. Locks are waited for
// with the connections' busy handlers.
void CopyPages(Connection& from, Connection& to, const std::string& what) {
  sq::sqlite3_backup* backup = sq::sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
  if (backup == nullptr) throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(to.handle())));
  const int step = sq::sqlite3_backup_step(backup, -1);
  const int finish = sq::sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    // The error sits on the destination; a failed step's code may say more.
    const std::string message = finish != SQLITE_OK
                                    ? to.Explain(finish, sq::sqlite3_errmsg(to.handle()))
                                    : sq::sqlite3_errstr(step);
    throw Failure(what + ": " + Escaped(message));
  }
}

// --- The copy's file ---

// A private VFS that knows one file: the temporary file the tool created
// beside FILE, by its descriptor. SQLite writes the copy through it and opens
// nothing by path (no journal: the copy's connection keeps none; temporary
// tables in memory), so that nothing planted on FILE's way or in its folder
// is opened, created or deleted with root's rights.
class CopyFile {
 public:
  // The file open at `fd`, which stays the caller's (it is not closed).
  explicit CopyFile(int fd) : fd_(fd) {
    real_ = sq::sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    vfs_.szOsFile = sizeof(File);
    vfs_.mxPathname = kMaxPath;
    vfs_.zName = kVfsName;
    vfs_.pAppData = this;
    vfs_.xOpen = Open;
    vfs_.xDelete = [](sq::sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; };
    vfs_.xAccess = [](sq::sqlite3_vfs*, const char*, int, int* result) {
      *result = 0;
      return SQLITE_OK;
    };
    vfs_.xFullPathname = [](sq::sqlite3_vfs*, const char* name, int size, char* out) {
      if (std::strlen(name) + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
      std::strcpy(out, name);
      return SQLITE_OK;
    };
    vfs_.xDlOpen = [](sq::sqlite3_vfs*, const char*) -> void* { return nullptr; };
    vfs_.xDlError = [](sq::sqlite3_vfs*, int size, char* out) {
      if (size > 0) out[0] = '\0';
    };
    vfs_.xDlSym = [](sq::sqlite3_vfs*, void*, const char*) -> void (*)(void) { return nullptr; };
    vfs_.xDlClose = [](sq::sqlite3_vfs*, void*) {};
    vfs_.xRandomness = [](sq::sqlite3_vfs* vfs, int size, char* out) {
      sq::sqlite3_vfs* real = Self(vfs)->real_;
      return real->xRandomness(real, size, out);
    };
    vfs_.xSleep = [](sq::sqlite3_vfs* vfs, int microseconds) {
      sq::sqlite3_vfs* real = Self(vfs)->real_;
      return real->xSleep(real, microseconds);
    };
    vfs_.xCurrentTime = [](sq::sqlite3_vfs* vfs, double* now) {
      sq::sqlite3_vfs* real = Self(vfs)->real_;
      return real->xCurrentTime(real, now);
    };
    vfs_.xGetLastError = [](sq::sqlite3_vfs*, int, char*) { return 0; };
    vfs_.xCurrentTimeInt64 = [](sq::sqlite3_vfs* vfs, sq::sqlite3_int64* now) {
      sq::sqlite3_vfs* real = Self(vfs)->real_;
      return real->xCurrentTimeInt64 != nullptr ? real->xCurrentTimeInt64(real, now) : SQLITE_ERROR;
    };
    if (real_ == nullptr || sq::sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) {
      throw Failure("cannot prepare SQLite to write the copy");
    }
  }
  ~CopyFile() { sq::sqlite3_vfs_unregister(&vfs_); }
  CopyFile(const CopyFile&) = delete;
  CopyFile& operator=(const CopyFile&) = delete;

  const char* vfs_name() const { return kVfsName; }
  // The system's error of the last call on the file that failed, or 0.
  int error() const { return error_; }

 private:
  static constexpr const char kVfsName[] = "orvadevicedb-copy";
  static constexpr int kMaxPath = 512;

  struct File {
    sq::sqlite3_file base;  // first: what SQLite sees
    CopyFile* owner;
  };

  static CopyFile* Self(sq::sqlite3_vfs* vfs) { return static_cast<CopyFile*>(vfs->pAppData); }
  static CopyFile& Of(sq::sqlite3_file* file) { return *reinterpret_cast<File*>(file)->owner; }
  int Failed(int code) {
    error_ = errno;
    return code;
  }

  static int Open(sq::sqlite3_vfs* vfs, const char*, sq::sqlite3_file* file, int flags,
                  int* out_flags) {
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
    static const sq::sqlite3_io_methods kMethods = {
        1,  // iVersion
        Close,
        Read,
        Write,
        Truncate,
        Sync,
        FileSize,
        [](sq::sqlite3_file*, int) { return SQLITE_OK; },  // xLock: the file is the tool's
        [](sq::sqlite3_file*, int) { return SQLITE_OK; },  // xUnlock
        [](sq::sqlite3_file*, int* reserved) {
          *reserved = 0;
          return SQLITE_OK;
        },
        [](sq::sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; },  // xFileControl
        [](sq::sqlite3_file*) { return 0; },                            // xSectorSize
        [](sq::sqlite3_file*) { return 0; },                            // xDeviceCharacteristics
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    auto* own = reinterpret_cast<File*>(file);
    own->owner = Self(vfs);
    own->base.pMethods = &kMethods;
    if (out_flags != nullptr) *out_flags = flags;
    return SQLITE_OK;
  }

  static int Close(sq::sqlite3_file*) { return SQLITE_OK; }

  static int Read(sq::sqlite3_file* file, void* buffer, int amount, sq::sqlite3_int64 offset) {
    CopyFile& self = Of(file);
    auto* at = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(amount)) {
      const ssize_t n = pread(self.fd_, at + done, static_cast<size_t>(amount) - done,
                              static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return self.Failed(SQLITE_IOERR_READ);
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == static_cast<size_t>(amount)) return SQLITE_OK;
    std::memset(at + done, 0, static_cast<size_t>(amount) - done);
    return SQLITE_IOERR_SHORT_READ;
  }

  static int Write(sq::sqlite3_file* file, const void* buffer, int amount,
                   sq::sqlite3_int64 offset) {
    CopyFile& self = Of(file);
    const auto* at = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < static_cast<size_t>(amount)) {
      const ssize_t n = pwrite(self.fd_, at + done, static_cast<size_t>(amount) - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return self.Failed(errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE);
      done += static_cast<size_t>(n);
    }
    return SQLITE_OK;
  }

  static int Truncate(sq::sqlite3_file* file, sq::sqlite3_int64 size) {
    CopyFile& self = Of(file);
    return ftruncate(self.fd_, static_cast<off_t>(size)) == 0 ? SQLITE_OK
                                                              : self.Failed(SQLITE_IOERR_TRUNCATE);
  }

  static int Sync(sq::sqlite3_file* file, int) {
    CopyFile& self = Of(file);
    return fsync(self.fd_) == 0 ? SQLITE_OK : self.Failed(SQLITE_IOERR_FSYNC);
  }

  static int FileSize(sq::sqlite3_file* file, sq::sqlite3_int64* size) {
    CopyFile& self = Of(file);
    struct stat st {};
    if (fstat(self.fd_, &st) != 0) return self.Failed(SQLITE_IOERR_FSTAT);
    *size = static_cast<sq::sqlite3_int64>(st.st_size);
    return SQLITE_OK;
  }

  const int fd_;
  int error_ = 0;
  sq::sqlite3_vfs vfs_{};
  sq::sqlite3_vfs* real_ = nullptr;
};

// A connection to the copy's file through CopyFile: no journal (a copy that
// fails is removed), temporary tables in memory, and no sync of its own
// (the file is synced once it is complete).
class CopyConnection {
 public:
  CopyConnection(const CopyFile& file, const std::string& what) {
    const int rc = sq::sqlite3_open_v2("copy", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                       file.vfs_name());
    if (rc != SQLITE_OK) {
      throw Failure(what + ": " +
                    Escaped(db_ != nullptr ? sq::sqlite3_errmsg(db_) : sq::sqlite3_errstr(rc)));
    }
    for (const char* pragma :
         {"PRAGMA journal_mode = OFF", "PRAGMA temp_store = MEMORY", "PRAGMA synchronous = OFF"}) {
      if (sq::sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(db_)));
      }
    }
  }
  ~CopyConnection() { sq::sqlite3_close_v2(db_); }
  CopyConnection(const CopyConnection&) = delete;
  CopyConnection& operator=(const CopyConnection&) = delete;
  sq::sqlite3* get() const { return db_; }

 private:
  sq::sqlite3* db_ = nullptr;
};

// --- FILE ---

// Opens the folders of `file` one at a time (openat, O_NOFOLLOW), and when
// `to_write`, the last one for reading as well (it is synced after a
// rename). Raises Failure naming the folder that is a link, is not a folder
// or cannot be opened.
Place Locate(const std::string& file, bool to_write) {
  if (file.empty()) throw Failure("FILE is empty: give the path of a file");
  const std::string::size_type slash = file.rfind('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    throw Failure(Quoted(file) + " names a folder, not a file");
  }
  const bool absolute = file[0] == '/';
  Fd folder(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    throw Failure("cannot use " + Quoted(file) + ": " + SystemError(errno));
  }
  const std::string::size_type folders_end = slash == std::string::npos ? 0 : slash;
  for (std::string::size_type at = 0; at < folders_end;) {
    std::string::size_type end = file.find('/', at);
    if (end > folders_end) end = folders_end;
    const std::string component = file.substr(at, end - at);
    at = end + 1;
    if (component.empty() || component == ".") continue;
    Fd next(openat(folder.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      const std::string shown = Quoted(file.substr(0, end));
      struct stat st {};
      if (fstatat(folder.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          throw Failure(shown +
                        " is a symbolic link; give FILE by its real path, without symbolic links");
        }
        if (!S_ISDIR(st.st_mode)) throw Failure(shown + " is not a folder");
      }
      throw Failure("cannot use " + Quoted(file) + ": " + shown + ": " + SystemError(error));
    }
    folder = std::move(next);
  }
  if (to_write) {
    Fd readable(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable.get() < 0) {
      throw Failure("cannot use " + Quoted(file) +
                    ": cannot open its folder: " + SystemError(errno));
    }
    folder = std::move(readable);
  }
  return Place{std::move(folder), name, file};
}

// The device and inode of each file of the live database that is there.
struct LiveFile {
  std::string what;
  dev_t device;
  ino_t inode;
};
// The live database's files: the database and its companions.
std::vector<LiveFile> LiveFiles(const std::string& db_path) {
  std::vector<LiveFile> files;
  struct stat st {};
  if (lstat(db_path.c_str(), &st) == 0) files.push_back({"the database", st.st_dev, st.st_ino});
  for (const auto& companion : ORVALoginService::internal::kCompanions) {
    if (lstat((db_path + companion.suffix).c_str(), &st) == 0) {
      files.push_back({std::string(companion.what) + " of the database", st.st_dev, st.st_ino});
    }
  }
  return files;
}

// Refuses a FILE whose companions SQLite would read with it: a -wal or
// -journal holds changes that SQLite would apply to the copy (it would read
// as another database), and a -shm says that a program has that database
// open. This also keeps a backup off any other live database.
void CheckCompanions(const Place& place) {
  for (const auto& companion : ORVALoginService::internal::kCompanions) {
    const std::string suffix = companion.suffix;
    struct stat st {};
    if (fstatat(place.folder.get(), (place.name + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      throw Failure(Quoted(place.file + suffix) + " is there: " + Quoted(place.file) +
                    " is, or was, a database in use, and SQLite would read that file with the "
                    "copy; a backup goes to a name without one");
    }
  }
}

// Refuses the names of the live database's files in its own folder, whether
// the files are there or not: a -wal or -journal written there would be read
// by every program that opens the database.
void CheckNotLiveName(const Place& place, const std::string& db_path, const std::string& account) {
  const std::string::size_type slash = db_path.rfind('/');
  const std::string base = db_path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat live_folder {};
  struct stat target_folder {};
  if (stat(ORVALoginService::internal::FolderOf(db_path).c_str(), &live_folder) != 0 ||
      fstat(place.folder.get(), &target_folder) != 0 ||
      live_folder.st_dev != target_folder.st_dev || live_folder.st_ino != target_folder.st_ino) {
    return;
  }
  const auto refuse = [&](const std::string& what) {
    throw Failure(Quoted(place.file) + " is " + what + " of " + Quoted(account) +
                  "; a backup never replaces it");
  };
  if (place.name == base) refuse("the database");
  for (const auto& companion : ORVALoginService::internal::kCompanions) {
    if (place.name == base + companion.suffix) {
      refuse(std::string(companion.what) + " of the database");
    }
  }
}

// The device and inode of the folder open at `fd`; raises `failure` with the
// system's error when it cannot be seen.
struct stat FolderStatus(int fd, const std::string& failure) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) throw Failure(failure + SystemError(errno));
  return st;
}

// Refuses a FILE in the preference root or in any folder below it: every
// name there may be, or become, a file of an account's database (another
// account's, which root's rename would replace with a file of root's). The
// folders above FILE's are walked up from its descriptor ("..", never a
// path), each compared with the root by device and inode.
void CheckOutsidePreferenceRoot(const Place& place) {
  const std::string root = PreferenceRoot();
  struct stat root_st {};
  if (stat(root.c_str(), &root_st) != 0) {
    if (errno == ENOENT) return;  // nothing can be inside it
    throw Failure("cannot look at the preference root " + Quoted(root) + ": " + SystemError(errno));
  }
  const std::string failure = "cannot tell whether " + Quoted(place.file) +
                              " is inside the preference root " + Quoted(root) + ": ";
  Fd at(openat(place.folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st = FolderStatus(at.get(), failure);
  for (;;) {
    if (st.st_dev == root_st.st_dev && st.st_ino == root_st.st_ino) {
      throw Failure(Quoted(place.file) + " is inside the preference root " + Quoted(root) +
                    ", which holds the accounts' databases; a backup goes elsewhere");
    }
    Fd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const struct stat up_st = FolderStatus(up.get(), failure);
    if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) return;  // the top
    at = std::move(up);
    st = up_st;
  }
}

// Refuses a symbolic link or anything but a regular file at `place`, a file
// of the live database (by device and inode, whatever its name), and an
// existing file unless `force`.
void CheckTarget(const Place& place, bool force, const std::vector<LiveFile>& live,
                 const std::string& account) {
  CheckCompanions(place);
  struct stat st {};
  if (fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw Failure("cannot use " + Quoted(place.file) + ": " + SystemError(errno));
  }
  if (S_ISLNK(st.st_mode)) throw Failure(Quoted(place.file) + " is a symbolic link");
  for (const LiveFile& file : live) {
    if (file.device == st.st_dev && file.inode == st.st_ino) {
      throw Failure(Quoted(place.file) + " is " + file.what + " of " + Quoted(account) +
                    "; a backup never replaces it");
    }
  }
  if (!S_ISREG(st.st_mode)) throw Failure(Quoted(place.file) + " is not a regular file");
  if (!force) throw Failure(Quoted(place.file) + " exists; add --force to replace it");
}

// True when `entry` is a name Temporary gives in `place`'s folder.
bool IsTemporaryName(const Place& place, const std::string& entry) {
  const std::string prefix = "." + place.name + ".";
  if (entry.size() != prefix.size() + kTemporaryRandomLetters ||
      entry.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return entry.find_first_not_of(kTemporaryLetters, prefix.size()) == std::string::npos;
}

// Removes what an earlier backup to FILE left when it was killed: a
// temporary file of the caller's, regular, of one name, that no process
// holds any more. Every Temporary holds an flock on its file for as long
// as it lives (the kernel lets go when its process ends), so a backup at
// work beside this one keeps its file.
void RemoveAbandonedTemporaries(const Place& place) {
  const int folder = dup(place.folder.get());
  if (folder < 0) return;
  DIR* listing = fdopendir(folder);
  if (listing == nullptr) {
    close(folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (IsTemporaryName(place, entry->d_name)) names.emplace_back(entry->d_name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    Fd fd(openat(place.folder.get(), name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_uid != geteuid() || opened.st_nlink != 1 ||
        flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (fstatat(place.folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      unlinkat(place.folder.get(), name.c_str(), 0);
    }
  }
}

// Marks the copy in `temporary` as a database without a write-ahead log,
// syncs and closes it, renames it to FILE (over an existing regular file
// only when `force`) and syncs the folder.
void PutInPlace(const Place& place, Temporary& temporary, bool force,
                const std::vector<LiveFile>& live, const std::string& account) {
  const std::string what = "writing " + Quoted(temporary.shown()) + " failed";
  const int fd = temporary.fd().get();
  unsigned char header[kHeaderSize];
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    throw Failure(what + ": cannot read back its header");
  }
  if (MarkRollbackJournal(header) &&
      pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    throw Failure(what + ": " + SystemError(errno));
  }
  if (fsync(fd) != 0 || !temporary.fd().Close()) throw Failure(what + ": " + SystemError(errno));
  CheckCompanions(place);  // again, just before the name changes
  const int folder = place.folder.get();
  const std::string& name = temporary.name();
  if (force) {
    CheckTarget(place, true, live, account);
    if (renameat(folder, name.c_str(), folder, place.name.c_str()) != 0) {
      throw Failure("renaming " + Quoted(temporary.shown()) + " to " + Quoted(place.file) +
                    " failed: " + SystemError(errno));
    }
  } else if (!RenameWithoutReplacing(folder, name, place.name)) {
    if (errno == EEXIST) CheckTarget(place, false, live, account);
    throw Failure("renaming " + Quoted(temporary.shown()) + " to " + Quoted(place.file) +
                  " failed: " + SystemError(errno));
  }
  temporary.Renamed();
  if (fsync(folder) != 0) {
    throw Failure("syncing the folder of " + Quoted(place.file) + " failed: " + SystemError(errno));
  }
}

// --- backup ---

// Copies the account's live database into the file open at `fd`, a few
// hundred pages at a time, in one read transaction on the source held from
// before the first page to after the last: writers go on committing (in WAL
// mode) and the copy neither sees their changes nor restarts for them.
// Before a page is copied, the database must be no larger than a restore
// takes and pass SQLite's integrity check. Returns its number of records.
long long CopyLive(const std::string& account, const std::string& db_path, int fd) {
  const std::string what = "copying the database of " + Quoted(account) + " failed";
  CopyFile file(fd);
  CopyConnection copy(file, what);
  LiveDatabase live(account, db_path, Access::kWrite);
  live.Execute("BEGIN", what);
  // The read that starts the transaction's snapshot.
  live.Query("SELECT count(*) FROM \"sqlite_master\"", what);
  const long long pages = std::stoll(live.Query("PRAGMA page_count", what).at(0).at(0));
  const long long page_size = std::stoll(live.Query("PRAGMA page_size", what).at(0).at(0));
  if (pages > kMaxDatabaseBytes / page_size) {
    throw Failure("the database of " + Quoted(account) + " is " +
                  std::to_string(pages * page_size) + " bytes, more than the " +
                  std::to_string(kMaxDatabaseBytes) + " a restore reads; nothing was written");
  }
  const std::string findings = IntegrityCheck(live, what);
  if (findings != "ok") {
    throw Failure("the database of " + Quoted(account) +
                  " is damaged (integrity check: " + Escaped(findings) + "); nothing was written");
  }
  const long long records = CountRecords(live, what);

  sq::sqlite3_backup* backup = sq::sqlite3_backup_init(copy.get(), "main", live.handle(), "main");
  if (backup == nullptr) throw Failure(what + ": " + Escaped(sq::sqlite3_errmsg(copy.get())));
  int step = 0;
  while ((step = sq::sqlite3_backup_step(backup, kPagesPerStep)) == SQLITE_OK) {
  }
  const int finish = sq::sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    std::string message =
        finish != SQLITE_OK ? sq::sqlite3_errmsg(copy.get()) : sq::sqlite3_errstr(step);
    if (file.error() != 0) message += " (" + SystemError(file.error()) + ")";
    throw Failure(what + ": " + Escaped(message));
  }
  live.Execute("COMMIT", what);
  return records;
}

// --- restore ---

// Reads `file` whole through one descriptor: never through a symbolic link,
// and only a regular file (O_NONBLOCK keeps a FIFO from waiting for a
// writer).
std::string ReadCandidate(const Place& place) {
  const std::string& file = place.file;
  Fd in(openat(place.folder.get(), place.name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) throw Failure(Quoted(file) + " is a symbolic link");
    throw Failure("cannot open " + Quoted(file) + ": " + SystemError(errno));
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) {
    throw Failure("cannot read " + Quoted(file) + ": " + SystemError(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Failure(Quoted(file) + " is not a regular file");
  if (st.st_size > kMaxDatabaseBytes) {
    throw Failure(Quoted(file) + " is " + std::to_string(st.st_size) + " bytes, more than the " +
                  std::to_string(kMaxDatabaseBytes) +
                  " a restore reads (a database of user records is far smaller)");
  }
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
      if (content.size() > static_cast<size_t>(kMaxDatabaseBytes)) {
        throw Failure(Quoted(file) + " grew past the " + std::to_string(kMaxDatabaseBytes) +
                      " bytes a restore reads while it was read");
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw Failure("cannot read " + Quoted(file) + ": " + SystemError(errno));
    }
  }
  // A log or journal beside the file holds changes that its bytes alone lack.
  for (const auto& kept : ORVALoginService::internal::kCompanions) {
    if (!kept.holds_changes) continue;
    const std::string suffix = kept.suffix;
    struct stat companion {};
    if (fstatat(place.folder.get(), (place.name + suffix).c_str(), &companion,
                AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Only a regular file of FILE's own can hold its changes: anything
    // else there is named for what it is, and never opened.
    if (S_ISLNK(companion.st_mode)) {
      throw Failure(Quoted(file + suffix) + ", beside " + Quoted(file) +
                    ", is a symbolic link; a restore reads no file beside one");
    }
    if (!S_ISREG(companion.st_mode)) {
      throw Failure(Quoted(file + suffix) + ", beside " + Quoted(file) +
                    ", is not a regular file; a restore reads no file beside one");
    }
    if (companion.st_size > 0) {
      throw Failure(Quoted(file) + " has changes in " + Quoted(file + suffix) +
                    " that are not in the file itself; open it with sqlite3 once to fold them in");
    }
  }
  return content;
}

std::string Lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Refuses a candidate whose schema is not exactly this build's: no trigger
// or view, the table "user" of the library's columns, and every object as
// the schema script makes it. Only the schema is read.
void CheckCandidateSchema(Connection& db, const std::string& name) {
  // Code in the file would run in every program that uses the database.
  const Rows code = db.Query(
      "SELECT \"type\", \"name\" FROM \"sqlite_master\" WHERE \"type\" IN ('trigger', 'view')",
      name + " is damaged: its schema cannot be read");
  if (!code.empty()) {
    throw Failure(name + " holds the " + code[0][0] + " " + Quoted(code[0][1]) + ", which " +
                  "the schema does not have");
  }
  const Rows table = db.Query("SELECT \"type\" FROM \"sqlite_master\" WHERE \"name\" = 'user'",
                              name + " is damaged: its schema cannot be read");
  const Rows columns = db.Query("SELECT \"name\", \"pk\" FROM pragma_table_info('user')",
                                name + " is damaged: its schema cannot be read");
  std::map<std::string, std::string> found;
  for (const std::vector<std::string>& column : columns) found[Lowercase(column[0])] = column[1];
  const std::map<std::string, std::string> expected = {
      {"id", "1"}, {"name", "0"}, {"device", "0"}, {"ctime", "0"}, {"mtime", "0"}};
  if (table.size() != 1 || table[0][0] != "table" || found != expected) {
    throw Failure(name +
                  " has no table \"user\" of the columns id (its primary key), name, device, "
                  "ctime and mtime");
  }
  // Every object as this build makes it, and no other: what a restore
  // copies is the whole file, and the library and the tool rely on each
  // column's type, key and constraints.
  const std::string difference =
      SchemaDifference(db.Query(kSchemaQuery, name + " is damaged: its schema cannot be read"));
  if (!difference.empty()) throw Failure(name + " " + difference);
}

// Refuses a candidate without a schema version this build knows.
void CheckCandidateVersion(Connection& db, const std::string& name) {
  const Rows version =
      db.Query("SELECT typeof(\"value\"), \"value\" FROM \"config\" WHERE \"key\" = 'version'",
               name + " has no schema version");
  const std::int32_t newest = ORVALoginService::DBSetupHandler::kNewestDBVersion;
  if (version.size() != 1 || version[0][0] != "integer") {
    throw Failure(name + " has no schema version");
  }
  const long long stored = std::stoll(version[0][1]);
  if (stored < 1 || stored > newest) {
    throw Failure(name + " has schema version " + version[0][1] + "; this build knows 1 to " +
                  std::to_string(newest));
  }
}

// Loads `content` into `db` (read-only) and checks it (CheckCandidate).
// Returns its number of records.
long long LoadCandidate(const std::string& file, const std::string& content, MemoryDatabase& db) {
  const std::string name = Quoted(file);
  if (content.size() < kHeaderSize ||
      std::memcmp(content.data(), kSqliteMagic, sizeof kSqliteMagic) != 0) {
    throw Failure(name + " is not a SQLite database");
  }
  // The file format's write and read versions: 1 for a rollback journal,
  // 2 for WAL mode. A file in WAL mode has its latest changes in a -wal
  // beside it, which a restore does not read (SQLite's own message for
  // such a file loaded into memory is only "unable to open database file").
  const unsigned char write_version = static_cast<unsigned char>(content[18]);
  const unsigned char read_version = static_cast<unsigned char>(content[19]);
  if (write_version == 2 || read_version == 2) {
    throw Failure(name +
                  " is refused: its header marks a database in WAL mode, whose latest changes "
                  "are in a -wal file that a restore does not read; a file that `orvadevicedb "
                  "backup` makes is taken");
  }
  if (write_version != 1 || read_version != 1) {
    throw Failure(name + " is refused: its header's file format versions (" +
                  std::to_string(write_version) + ", " + std::to_string(read_version) +
                  ") are not SQLite's (1, or 2 for WAL mode)");
  }
  std::string error;
  if (!db.Load(content, error)) throw Failure(name + " cannot be loaded: " + Escaped(error));
  return CheckCandidate(db, name);
}

// Sets up the account's database, as the library does, when there is none
// yet; true when it did. An existing one is left to the copy alone: setting
// it up would take its lock once more, and could change it before the copy
// is known to succeed.
bool SetUpWhenMissing(const std::string& account) {
  ORVALoginService::DBSetupHandler setup(account);
  if (setup.DoesDBExist()) return false;
  bool done = false;
  try {
    done = setup.SetupDB();
  } catch (const std::exception& error) {
    throw Failure("setting up the database of " + Quoted(account) +
                  " failed: " + RaisedText(error));
  }
  if (!done) throw Failure("setting up the database of " + Quoted(account) + " failed");
  return true;
}

}  // namespace

// --- What restore and recover share (transfer.h) ---

Temporary::Temporary(const Place& place) : place_(place), fd_(-1) {
  constexpr int kAttempts = 100;
  std::random_device random;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = "." + place.name + ".";
    for (std::size_t i = 0; i < kTemporaryRandomLetters; ++i) {
      name += kTemporaryLetters[random() % (sizeof kTemporaryLetters - 1)];
    }
    fd_ = Fd(openat(place.folder.get(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) {
      name_ = name;
      // A new file of our own: nobody else holds it.
      (void)flock(fd_.get(), LOCK_EX | LOCK_NB);
      return;
    }
    if (errno != EEXIST) break;
  }
  throw Failure("cannot create a file beside " + Quoted(place.file) + ": " + SystemError(errno));
}

Temporary::~Temporary() {
  if (!name_.empty()) unlinkat(place_.folder.get(), name_.c_str(), 0);
}

std::string Temporary::shown() const {
  const std::string::size_type slash = place_.file.rfind('/');
  return (slash == std::string::npos ? "" : place_.file.substr(0, slash + 1)) + name_;
}

bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to) {
  if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return false;
  unlinkat(folder, from.c_str(), 0);
  return true;
}

void WriteAll(int fd, const std::string& data, const std::string& what) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(what + ": " + SystemError(errno));
    done += static_cast<size_t>(n);
  }
}

long long CheckCandidate(Connection& db, const std::string& name) {
  // The schema first: the integrity check evaluates the schema's CHECK
  // constraints and index expressions, code of the file's that only a
  // schema other than this build's can hold.
  CheckCandidateSchema(db, name);
  const std::string findings = IntegrityCheck(db, name + " is damaged");
  if (findings != "ok") {
    throw Failure(name + " is damaged (integrity check: " + Escaped(findings) + ")");
  }
  CheckCandidateVersion(db, name);
  const std::string difference = StorageDifference(db);
  if (!difference.empty()) throw Failure(name + " " + difference);
  return CountRecords(db, name + " cannot be read");
}

void CopyIntoLive(Connection& candidate, const std::string& name, LiveDatabase& live,
                  const std::string& account, const std::string& what) {
  const std::string page_size =
      candidate.Query("PRAGMA page_size", name + " cannot be read").at(0).at(0);
  const std::string live_page_size = live.Query("PRAGMA page_size", what).at(0).at(0);
  if (page_size != live_page_size) {
    throw Failure(name + " has pages of " + page_size + " bytes, the database of " +
                  Quoted(account) + " of " + live_page_size + "; the database is unchanged");
  }
  CopyPages(candidate, live, what);
}

int Report(const Json::Value& report, bool pretty, const std::string& done) {
  const std::string text = ReportText(report, pretty);
  (void)std::fflush(stdout);
  try {
    WriteAll(STDOUT_FILENO, text, "writing the report to standard output failed");
  } catch (const Failure& failure) {
    return Fail(done + "; only its report is missing: " + failure.what());
  }
  return kOk;
}

// --- The commands ---

int Backup(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  const bool force = call.options().force;
  const Place place = Locate(file, true);
  const std::vector<LiveFile> live = LiveFiles(call.db_path());
  CheckNotLiveName(place, call.db_path(), account);
  CheckOutsidePreferenceRoot(place);
  CheckTarget(place, force, live, account);
  // Made by the caller, and the caller's; written as the account works on
  // its database, through the descriptor.
  RemoveAbandonedTemporaries(place);
  Temporary temporary(place);
  const long long records =
      OnLiveDatabase(call, [&] { return CopyLive(account, call.db_path(), temporary.fd().get()); });
  struct stat st {};
  if (fstat(temporary.fd().get(), &st) != 0) {
    throw Failure("writing " + Quoted(temporary.shown()) + " failed: " + SystemError(errno));
  }
  PutInPlace(place, temporary, force, live, account);
  Json::Value report;
  report["backup"] = file;
  report["account"] = account;
  report["database"] = call.db_path();
  report["records"] = static_cast<Json::Int64>(records);
  report["bytes"] = static_cast<Json::UInt64>(st.st_size);
  return Report(report, call.options().pretty,
                "the database of " + Quoted(account) + " was backed up into " + Quoted(file));
}

int Restore(Call& call) {
  const std::string& account = call.account();
  const std::string& file = call.argument(2);
  // Read and checked before anything of the account's is touched.
  const std::string content = ReadCandidate(Locate(file, false));
  MemoryDatabase candidate;
  const long long records = LoadCandidate(file, content, candidate);

  if (!call.ResolvePath()) return kFailed;
  const std::string& db_path = call.db_path();
  const bool created = SetUpWhenMissing(account);
  OnLiveDatabase(call, [&] {
    LiveDatabase live(account, db_path, Access::kWrite);
    const std::string what = "restoring " + Quoted(file) + " into the database of " +
                             Quoted(account) + " failed; the database is unchanged";
    CopyIntoLive(candidate, Quoted(file), live, account, what);
  });
  Json::Value report;
  report["restore"] = file;
  report["account"] = account;
  report["database"] = db_path;
  report["records"] = static_cast<Json::Int64>(records);
  report["bytes"] = static_cast<Json::UInt64>(content.size());
  report["created"] = created;
  return Report(report, call.options().pretty,
                Quoted(file) + " was restored into the database of " + Quoted(account));
}

}  // namespace orvatool

#include "maintenance/copy_file.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "maintenance/failure.h"
#include "maintenance/text.h"

namespace orvatool {
namespace {

// SOCI's sqlite3 header puts SQLite's API in a namespace of its own.
namespace sq = sqlite_api;

// How many pages one step of a backup copies (1 MiB of 4096-byte pages):
// the copy goes to its file a step at a time, never whole into memory.
constexpr int kPagesPerStep = 256;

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

}  // namespace

void CopyIntoFile(Connection& from, int fd, const std::string& what) {
  CopyFile file(fd);
  CopyConnection copy(file, what);
  sq::sqlite3_backup* backup = sq::sqlite3_backup_init(copy.get(), "main", from.handle(), "main");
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
}

}  // namespace orvatool

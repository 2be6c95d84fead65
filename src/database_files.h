// Where an account's database stands and which files are its: the one table
// of the companions SQLite keeps beside a database, the folder that holds
// it, and its owner. Private to the library (the tool takes it from here).
#ifndef ORVADEVICEDB_SRC_DATABASE_FILES_H_
#define ORVADEVICEDB_SRC_DATABASE_FILES_H_

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ORVALoginService {
namespace internal {

// Ids that name nobody: what a failed look-up or stat gives, and what
// setfsuid and setfsgid take to change nothing and return the current id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// A file SQLite keeps beside a database, named by the database's name and a
// suffix.
struct Companion {
  const char* suffix;  // "-wal"
  const char* what;    // as messages name it: "the -wal file"
  // SQLite reads changes from it that the database file lacks: a log or a
  // journal. Only these are ever deleted, and only by SQLite.
  bool holds_changes;
};

// Every companion: the write-ahead log, its index and the rollback journal.
inline constexpr Companion kCompanions[] = {
    {"-wal", "the -wal file", true},
    {"-shm", "the -shm file", false},
    {"-journal", "the -journal file", true},
};

// The folder part of `path`: "/a/b" for "/a/b/c", "/" for "/c", "." for a
// name without a slash.
inline std::string FolderOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The last name of `path`: "c" for "/a/b/c", `path` itself without a slash.
inline std::string NameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the file `st` (as lstat gives it, without following a link) cannot be
// a database's or a companion's: "is a symbolic link", "is not a regular
// file" (a FIFO's open could wait for ever, a device's does what its driver
// does) or "has more than one hard link" (a name of a file elsewhere); nullptr
// when it can.
inline const char* UnacceptableFile(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink > 1) return "has more than one hard link";
  return nullptr;
}

// The owner and group of the folder that holds `path`; kNoUid and kNoGid
// when it cannot be looked at.
struct Owner {
  uid_t uid = kNoUid;
  gid_t gid = kNoGid;
};
inline Owner FolderOwner(const std::string& path) {
  struct stat st {};
  if (stat(FolderOf(path).c_str(), &st) != 0) return Owner();
  return Owner{st.st_uid, st.st_gid};
}

// " (TEXT: the file system of FOLDER has no free block)" when the file
// system that holds `path` has none left; "" otherwise.
inline std::string NoFreeBlock(const std::string& path) {
  const std::string folder = FolderOf(path);
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0 || fs.f_bavail != 0) return "";
  return std::string(" (") + std::strerror(ENOSPC) + ": the file system of " + folder +
         " has no free block)";
}

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_DATABASE_FILES_H_

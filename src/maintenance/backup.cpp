#include "maintenance/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database_files.h"
#include "maintenance/copy_file.h"
#include "maintenance/database.h"
#include "maintenance/failure.h"
#include "maintenance/inspect.h"
#include "maintenance/place.h"
#include "maintenance/text.h"

namespace orvatool {
namespace {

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
  const std::string base = ORVALoginService::internal::NameOf(db_path);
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

// Copies the account's live database into the file open at `fd`, a few
// hundred pages at a time, in one read transaction on the source held from
// before the first page to after the last: writers go on committing (in WAL
// mode) and the copy neither sees their changes nor restarts for them.
// Before a page is copied, the database must be no larger than a restore
// takes and pass SQLite's integrity check. Returns its number of records.
long long CopyLive(const std::string& account, const std::string& db_path, int fd) {
  const std::string what = "copying the database of " + Quoted(account) + " failed";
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

  CopyIntoFile(live, fd, what);
  live.Execute("COMMIT", what);
  return records;
}

}  // namespace

BackupResult BackUp(const std::string& account, const std::string& db_path, const std::string& file,
                    bool force) {
  const Place place = Locate(file, true);
  const std::vector<LiveFile> live = LiveFiles(db_path);
  CheckNotLiveName(place, db_path, account);
  CheckOutsidePreferenceRoot(place);
  CheckTarget(place, force, live, account);
  // Made by the caller, and the caller's; written as the account works on
  // its database, through the descriptor.
  RemoveAbandonedTemporaries(place);
  Temporary temporary(place);
  BackupResult result;
  result.records = OnLiveDatabase(account, db_path,
                                  [&] { return CopyLive(account, db_path, temporary.fd().get()); });
  struct stat st {};
  if (fstat(temporary.fd().get(), &st) != 0) {
    throw Failure("writing " + Quoted(temporary.shown()) + " failed: " + SystemError(errno));
  }
  result.bytes = st.st_size;
  PutInPlace(place, temporary, force, live, account);
  return result;
}

}  // namespace orvatool

// Test support: temporary folders, the preference root the SDK stand-in is
// pointed at, the account the process runs as, and small file helpers.
// Nothing here asserts; failures are answered (false, empty, -1) or raised
// as std::runtime_error where the comment says so. Use from one thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_FILES_H_
#define ORVADEVICEDB_TESTS_SUPPORT_FILES_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder "<prefix>-XXXXXX" under $TMPDIR (or /tmp), removed with
// everything in it when the object goes, unless Keep() was called. Only the
// process that made it removes it, so a forked child that unwinds leaves it
// alone. Raises std::runtime_error when it cannot be made.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "orvadevicedb-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // Leaves the folder in place at the end.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  pid_t owner_;
  bool keep_ = false;
};

// Points the SDK stand-in at `root` (ORVA_PREFERENCE_ROOT) for the life of
// the object, and puts back what was there before (or unsets it).
class ScopedPreferenceRoot {
 public:
  explicit ScopedPreferenceRoot(const std::string& root);
  ~ScopedPreferenceRoot();
  ScopedPreferenceRoot(const ScopedPreferenceRoot&) = delete;
  ScopedPreferenceRoot& operator=(const ScopedPreferenceRoot&) = delete;

 private:
  bool had_previous_;
  std::string previous_;
};

// A fresh TempFolder that the SDK stand-in takes as the preference root for
// the life of the object. The root is world-traversable, so that an
// unprivileged account can reach its own folder below it.
class PreferenceRoot {
 public:
  PreferenceRoot();
  const std::string& path() const { return folder_.path(); }
  // Where the SDK stand-in puts `account`'s database.
  std::string DatabasePath(const std::string& account) const;

 private:
  TempFolder folder_;
  ScopedPreferenceRoot scoped_;
};

// The name of the account the process runs as (its effective uid). Raises
// std::runtime_error when that uid has no entry in the account database:
// a test never goes on with an empty name.
std::string CurrentAccount();

// Writes `content` to `path` (replacing it); false when that failed.
bool WriteFile(const std::string& path, const std::string& content);
// Reads `path` whole into `content`; false when it cannot be read.
bool ReadFile(const std::string& path, std::string& content);
// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The names in folder `dir`, sorted ("." and ".." left out).
std::vector<std::string> ListDir(const std::string& dir);
// The owner of `path` (not following a link); -1 when it cannot be read.
uid_t OwnerOf(const std::string& path);
// What `folder` holds, entry by entry (and "." for the folder itself), for
// telling whether anything in it changed: each entry's inode, size, owner,
// group, mode (with its type) and modification time, and a hash of a regular
// file's content; "gone" for an entry that went while it was read.
std::map<std::string, std::string> FolderState(const std::string& folder);
// The entries of `folder` whose owner is not `uid`, each as "name (uid N)",
// or "name (gone)" when it cannot be looked at; empty when all are `uid`'s.
std::vector<std::string> NotOwnedBy(const std::string& folder, uid_t uid);
// Removes the database file `path` and its companions (-wal, -shm,
// -journal) where they are; a missing one is not an error.
void RemoveDatabase(const std::string& path);
// Takes the POSIX lock `type` (F_RDLCK, F_WRLCK) on `length` bytes from
// `start` of the file open at `fd`, without waiting; false when another
// process holds a conflicting one (or the call fails).
bool LockRange(int fd, short type, off_t start, off_t length);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_FILES_H_

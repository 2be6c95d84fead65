// What the orvadevicedb tool looks at before it blames an account, a
// preference folder or a database file: the host's account database, the
// preference root (found as the platform's SDK finds it), and the folders
// and files on the way, each seen without following a symbolic link.
//
// Everything here only reads (lstat, open of folders for reading, the
// account database); nothing is made, changed or given away.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_INSPECT_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_INSPECT_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvatool {

// The folder that holds the accounts' preference folders when
// ORVA_PREFERENCE_ROOT names none.
constexpr const char kDefaultPreferenceRoot[] = "/var/lib/orva/preferences";
// The largest preference folder path, NUL included, that the SDK returns.
constexpr std::size_t kFolderBufferSize = 1024;

// Whose rights a file operation runs with.
struct Identity {
  std::string description;  // "the account 'alice'", "this process (uid 0)"
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// Looks `name` up in the host's account database. False, with `why` saying
// so, for a name the SDK refuses or an account that is not there.
bool LookUpAccount(const std::string& name, Identity& account, std::string& why);

// The identity of this process (effective ids and supplementary groups).
Identity ThisProcess();

// The preference root, as the SDK finds it: ORVA_PREFERENCE_ROOT (read with
// secure_getenv) unless unset or empty, else the default. `note` says why
// the variable was not used when it was set.
std::string PreferenceRoot(std::string* note = nullptr);

// True when `who` has every right in `mode` (R_OK, W_OK, X_OK bits) on a
// file with the status `st`, by its owner, group and mode bits.
bool MayAccess(const struct stat& st, const Identity& who, int mode);

// The mode bits of `st` in octal, e.g. "0700".
std::string ModeText(const struct stat& st);
// "folder", "file", "symbolic link" or "special file".
std::string TypeText(const struct stat& st);

// True when `path` is on a file system mounted read-only (statvfs
// ST_RDONLY); false also when that cannot be told.
bool OnReadOnlyFileSystem(const std::string& path);

// Why the SDK named no preference folder for `account`, whose lookup
// failed with `sdk_error` (GetDBPath's errno; 0 when it gave none): never
// empty. A limit of the system (no free descriptor) is named as the cause
// before anything is looked at.
std::string ExplainNoFolder(const std::string& account, int sdk_error);

// The first thing on the way to the database `db_path` that keeps `who`
// from opening it (for writing, when `write`): a folder on the way that is
// missing, a symbolic link, not a folder or not enterable; a preference
// folder `who` cannot write in, or one on a read-only file system; a
// database file (or -wal, -shm, -journal) that is a link, not a regular
// file, hard-linked, or not readable or writable.
// Empty when nothing is found.
std::string ExplainPath(const std::string& db_path, const Identity& who, bool write);
// The same for the folders on the way alone.
std::string ExplainFolders(const std::string& db_path, const Identity& who, bool write);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_INSPECT_H_

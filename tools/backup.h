// The tool's `backup` and `restore` commands: a consistent copy of an
// account's live database into a file, and a checked file copied back into
// the live database.
//
// Both work on the account's database only through the query library's safe
// open (no link followed, only a regular file with one name, the library's
// lock wait); as root on an account's own folder they act as the account
// while they open and change its files. Each prints one JSON object of what
// it did on standard output and returns the tool's exit status (0 done,
// 1 failed, with the cause on standard error). Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_BACKUP_H_
#define ORVADEVICEDB_TOOLS_BACKUP_H_

#include <string>

namespace orvabackup {

// Copies the live database of `account` into `file`: a temporary file beside
// it, synced, then renamed into place. An existing `file` is kept unless
// `force`; a symbolic link or anything but a regular file there is refused.
// The copy belongs to the caller and is readable by the caller alone.
int Backup(const std::string& account, const std::string& file, bool force, bool pretty);

// Checks `file` (a SQLite database whose integrity check is "ok", with a
// schema version this build knows and the table "user" with its columns) and
// copies it into the live database of `account` in one transaction under the
// database's write lock; a database that is missing is first set up. Nothing
// is changed when the check or the copy fails.
int Restore(const std::string& account, const std::string& file, bool pretty);

}  // namespace orvabackup

#endif  // ORVADEVICEDB_TOOLS_BACKUP_H_

// The tool's `backup` and `restore` commands: a consistent copy of an
// account's live database into a file, and a checked file copied back into
// the live database.
//
// The work is the maintenance library's (src/maintenance/backup.h,
// restore.h): on the account's database only through the library's guarded
// open, with the folder owner's rights as root (act_as_account.h). Each
// command prints one JSON object of what it did on standard output and
// returns the tool's exit status, or raises Failure with the tool's line.
// Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_BACKUP_H_
#define ORVADEVICEDB_TOOLS_BACKUP_H_

#include "call.h"

namespace orvatool {

// `backup ACCOUNT FILE`, on the account's existing database
// (call.db_path()): copies the live database into FILE through a temporary
// file beside it, synced, then renamed into place. An existing FILE is kept
// unless --force; a symbolic link or anything but a regular file there is
// refused. The copy belongs to the caller and is readable by the caller
// alone.
int Backup(Call& call);

// `restore ACCOUNT FILE`: checks FILE (a SQLite database whose integrity
// check is "ok", with a schema version this build knows and the table "user"
// with its columns), then resolves the account's path (call.ResolvePath())
// and copies FILE into the live database in one transaction under the
// database's write lock; a database that is missing is first set up. Nothing
// of the account's is touched when the check fails, and nothing is changed
// when the copy fails.
int Restore(Call& call);

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_BACKUP_H_

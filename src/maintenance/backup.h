// A backup of an account's live database: a consistent copy into FILE,
// made through a temporary file beside it, synced, then renamed into place.
// Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_BACKUP_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_BACKUP_H_

#include <string>

namespace orvatool {

struct BackupResult {
  long long records = 0;
  long long bytes = 0;  // of FILE
};

// Copies the existing database `db_path` of `account` into `file`. An
// existing FILE is kept unless `force`; a symbolic link or anything but a
// regular file there is refused, and so are a name of the live database's
// files and a FILE below the preference root. The copy belongs to the
// caller and is readable by the caller alone. Raises Failure with the first
// thing wrong; FILE is then as it was.
BackupResult BackUp(const std::string& account, const std::string& db_path, const std::string& file,
                    bool force);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_BACKUP_H_

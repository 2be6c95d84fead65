// The copy's file of a backup: SQLite writes the copy through a private VFS
// that knows one file, the temporary file beside FILE, by its descriptor,
// and opens nothing by path (no journal: the copy's connection keeps none;
// temporary tables in memory), so that nothing planted on FILE's way or in
// its folder is opened, created or deleted with root's rights.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_COPY_FILE_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_COPY_FILE_H_

#include <string>

#include "maintenance/database.h"

namespace orvatool {

// Copies every page of `from` into the file open at `fd` (which stays the
// caller's), kPagesPerStep pages at a time, inside whatever read transaction
// `from` holds. Raises Failure "WHAT: MESSAGE" (with the system's error of a
// failed write) when the copy fails.
void CopyIntoFile(Connection& from, int fd, const std::string& what);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_COPY_FILE_H_

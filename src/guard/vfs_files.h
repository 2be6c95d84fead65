// The guarded VFS's own files, each wrapped around the unix VFS's file it
// opens: a "-wal" whose page reads are checked against the database's page
// size, and a main database whose locks a connection in exclusive locking
// mode takes in one step. Part of vfs.cpp's VFS.
#ifndef ORVADEVICEDB_SRC_GUARD_VFS_FILES_H_
#define ORVADEVICEDB_SRC_GUARD_VFS_FILES_H_

#include <sqlite3.h>

#include <cstddef>

namespace ORVALoginService {
namespace internal {

// The bytes a wrapper takes before the unix VFS's own file in the space
// SQLite gives a file of the VFS (its szOsFile).
extern const std::size_t kWrapperBytes;

// Open the file `name` with `real_vfs` into the space after the wrapper at
// `file`, as the unix VFS's xOpen does; the wrapper's methods stand in
// front of the unix file's.
int OpenMain(sqlite3_vfs* real_vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags);
int OpenWal(sqlite3_vfs* real_vfs, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags);

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_GUARD_VFS_FILES_H_

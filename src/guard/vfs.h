// The file layer under every connection of the library: a VFS that wraps
// SQLite's default one and that the library names in every database URI it
// opens (open.h). Private to the library.
//
// It knows no file but a database's own and its "-wal", "-shm" and
// "-journal": every other name SQLite asks about (the super-journal a hot
// journal names, and the child journals listed there) does not exist, is
// never opened and never deleted, and only a database's own "-journal" and
// "-wal" are deleted. A database reached through a symbolic link, or a main
// file that is not a regular file with one link, is refused; every file is
// checked again on the descriptor right after the unix VFS opened it. A read
// of a "-wal"'s frames whose page is not of the database's page size fails
// with SQLITE_CORRUPT. A connection in exclusive locking mode takes its
// SHARED and EXCLUSIVE locks as one step. Memory-mapped reads are never
// offered. Registered on first use; thread-safe.
#ifndef ORVADEVICEDB_SRC_GUARD_VFS_H_
#define ORVADEVICEDB_SRC_GUARD_VFS_H_

#include <string>

namespace ORVALoginService {
namespace internal {

// The VFS's name, registering it on the first call.
const char* GuardedVfsName();

// " (system error E: TEXT)" for the last open of a database's file (or a
// companion's) through the VFS that failed on this thread since
// ForgetOpenFailure(); empty when none failed. What a failed open leaves of
// the cause once its connection is closed.
std::string LastOpenFailure();
void ForgetOpenFailure();

// True when a read of a "-wal" on this thread was refused for its page size
// since ForgetWalRefusal().
bool WalReadRefused();
void ForgetWalRefusal();

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_GUARD_VFS_H_

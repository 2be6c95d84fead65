#include "guard/vfs_files.h"

#include <sqlite3.h>

#include <cstring>

namespace ORVALoginService {
namespace internal {
namespace {

thread_local bool t_wal_read_refused = false;

// --- The WAL's pages ---
//
// SQLite reads a page out of the WAL with the WAL's own page size (from its
// header, or from the WAL index), into a buffer of the database's page size,
// and leaves the rest of the buffer as it was: a WAL whose page size is
// smaller than the database's makes pages whose tails are whatever the
// buffer held before (another page, or memory this process freed, another
// account's records among it). Every read of a WAL's frames is looked at
// here, and one whose size is not the database's page size fails as
// corruption: a WAL of another page size cannot be this database's.

constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
constexpr int kSmallestPageBytes = 512;

// A WAL file: the unix VFS's file after this header, and the name SQLite
// opened it by (which leads SQLite back to its main database).
struct WalFile {
  sqlite3_file base;
  sqlite3_filename name;
  sqlite3_file* real;
};

bool IsPageSize(int bytes) {
  return bytes >= kSmallestPageBytes && bytes <= 65536 && (bytes & (bytes - 1)) == 0;
}

// The page size in the header of a page 1 at `data` (1 stands for 65536).
int HeaderPageSize(const unsigned char* data) {
  const int field = (data[16] << 8) | data[17];
  return field == 1 ? 65536 : field;
}

bool BeginsAHeader(const unsigned char* data, int bytes) {
  return bytes >= 100 && std::memcmp(data, "SQLite format 3", 16) == 0;
}

// The page size of the WAL's database as its file's header gives it now; 0
// when the file holds no header yet (a new database whose first pages are
// all in the WAL). Read every time: the file is its owner's to change.
int DatabasePageSize(const WalFile& wal) {
  sqlite3_file* database = sqlite3_database_file_object(wal.name);
  unsigned char header[100];
  if (database == nullptr || database->pMethods == nullptr ||
      database->pMethods->xRead(database, header, sizeof header, 0) != SQLITE_OK ||
      !BeginsAHeader(header, sizeof header)) {
    return 0;
  }
  const int size = HeaderPageSize(header);
  return IsPageSize(size) ? size : 0;
}

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file)->real; }

// A read past the WAL's header of at least a page's smallest size is a frame
// (a frame header and its page, as the recovery reads them) or a page alone;
// shorter ones read part of a frame header (a commit that rewrote a frame
// reads the checksum of the frame before it). A page read must be of the
// database's page size, and a page 1 among them must say so too.
int WalRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = Real(file);
  const int rc = real->pMethods->xRead(real, buffer, amount, offset);
  if (rc != SQLITE_OK || offset < kWalHeaderBytes || amount < kSmallestPageBytes) return rc;
  const auto* data = static_cast<const unsigned char*>(buffer);
  int page = amount;
  if (!IsPageSize(amount) && IsPageSize(amount - kFrameHeaderBytes)) {
    page = amount - kFrameHeaderBytes;
    data += kFrameHeaderBytes;
  }
  const int database_page = DatabasePageSize(*reinterpret_cast<WalFile*>(file));
  if ((database_page != 0 && page != database_page) ||
      (BeginsAHeader(data, page) && HeaderPageSize(data) != page)) {
    t_wal_read_refused = true;
    return SQLITE_CORRUPT;
  }
  return rc;
}

int WalClose(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  const int rc = real->pMethods->xClose(real);
  file->pMethods = nullptr;
  return rc;
}
int WalWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int WalTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int WalSync(sqlite3_file* file, int flags) {
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int WalFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int WalLock(sqlite3_file* file, int lock) { return Real(file)->pMethods->xLock(Real(file), lock); }
int WalUnlock(sqlite3_file* file, int lock) {
  return Real(file)->pMethods->xUnlock(Real(file), lock);
}
int WalCheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int WalFileControl(sqlite3_file* file, int op, void* argument) {
  return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}
int WalSectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int WalDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}

// A WAL file is never memory-mapped or used as shared memory by SQLite: its
// methods stop at version 1.
const sqlite3_io_methods kWalMethods = {1,
                                        WalClose,
                                        WalRead,
                                        WalWrite,
                                        WalTruncate,
                                        WalSync,
                                        WalFileSize,
                                        WalLock,
                                        WalUnlock,
                                        WalCheckReservedLock,
                                        WalFileControl,
                                        WalSectorSize,
                                        WalDeviceCharacteristics,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};

// --- The main database's lock ---
//
// A connection in exclusive locking mode (every connection of the library:
// the -shm is never used) takes the database's SHARED lock at its first read
// and then its EXCLUSIVE lock, and keeps whatever it got when the second
// fails: two such connections that both got SHARED wait for each other's
// EXCLUSIVE until one's lock wait runs out. Here the two are taken as one
// step: a SHARED lock asked for by such a connection is the EXCLUSIVE lock
// or nothing (SQLITE_BUSY, and the busy handler waits), so that no
// connection ever waits while it holds a lock another one needs.

struct MainFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool exclusive_mode;  // "PRAGMA locking_mode = EXCLUSIVE" was run on it
  bool writable;        // opened for writing (an EXCLUSIVE lock can be had)
  bool escalated;       // SQLite asked for SHARED and holds EXCLUSIVE
};

sqlite3_file* RealMain(sqlite3_file* file) { return reinterpret_cast<MainFile*>(file)->real; }

int MainLock(sqlite3_file* file, int lock) {
  auto* main = reinterpret_cast<MainFile*>(file);
  sqlite3_file* real = main->real;
  if (lock != SQLITE_LOCK_SHARED || !main->exclusive_mode || !main->writable) {
    return real->pMethods->xLock(real, lock);
  }
  int rc = real->pMethods->xLock(real, SQLITE_LOCK_SHARED);
  if (rc != SQLITE_OK) return rc;
  rc = real->pMethods->xLock(real, SQLITE_LOCK_EXCLUSIVE);
  if (rc != SQLITE_OK) {
    real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
    return rc;
  }
  main->escalated = true;
  return SQLITE_OK;
}

// Sees the pragma that sets the locking mode (SQLite passes every pragma to
// the file first); SQLite runs it as ever.
int MainFileControl(sqlite3_file* file, int op, void* argument) {
  auto* main = reinterpret_cast<MainFile*>(file);
  if (op == SQLITE_FCNTL_PRAGMA) {
    char** words = static_cast<char**>(argument);
    if (words[1] != nullptr && sqlite3_stricmp(words[1], "locking_mode") == 0 &&
        words[2] != nullptr) {
      main->exclusive_mode = sqlite3_stricmp(words[2], "exclusive") == 0;
    }
  }
  return main->real->pMethods->xFileControl(main->real, op, argument);
}

int MainClose(sqlite3_file* file) {
  sqlite3_file* real = RealMain(file);
  const int rc = real->pMethods->xClose(real);
  file->pMethods = nullptr;
  return rc;
}
int MainRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return RealMain(file)->pMethods->xRead(RealMain(file), buffer, amount, offset);
}
int MainWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return RealMain(file)->pMethods->xWrite(RealMain(file), buffer, amount, offset);
}
int MainTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return RealMain(file)->pMethods->xTruncate(RealMain(file), size);
}
int MainSync(sqlite3_file* file, int flags) {
  return RealMain(file)->pMethods->xSync(RealMain(file), flags);
}
int MainFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return RealMain(file)->pMethods->xFileSize(RealMain(file), size);
}
int MainUnlock(sqlite3_file* file, int lock) {
  auto* main = reinterpret_cast<MainFile*>(file);
  if (lock == SQLITE_LOCK_NONE) main->escalated = false;
  return main->real->pMethods->xUnlock(main->real, lock);
}
// SQLite asks, holding SHARED, whether another connection holds RESERVED
// (a rollback journal is hot only when none does). The unix VFS counts this
// connection's own lock too, which is EXCLUSIVE once escalated: it would say
// yes, and a hot journal would be left for the next connection to play back
// over everything written meanwhile. Holding EXCLUSIVE, no other connection
// holds anything.
int MainCheckReservedLock(sqlite3_file* file, int* out) {
  auto* main = reinterpret_cast<MainFile*>(file);
  if (main->escalated) {
    *out = 0;
    return SQLITE_OK;
  }
  return main->real->pMethods->xCheckReservedLock(main->real, out);
}
int MainSectorSize(sqlite3_file* file) {
  return RealMain(file)->pMethods->xSectorSize(RealMain(file));
}
int MainDeviceCharacteristics(sqlite3_file* file) {
  return RealMain(file)->pMethods->xDeviceCharacteristics(RealMain(file));
}
int MainShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return RealMain(file)->pMethods->xShmMap(RealMain(file), region, size, extend, out);
}
int MainShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return RealMain(file)->pMethods->xShmLock(RealMain(file), offset, n, flags);
}
void MainShmBarrier(sqlite3_file* file) { RealMain(file)->pMethods->xShmBarrier(RealMain(file)); }
int MainShmUnmap(sqlite3_file* file, int delete_flag) {
  return RealMain(file)->pMethods->xShmUnmap(RealMain(file), delete_flag);
}

// Version 2: the shared-memory methods are passed on (a connection that is
// not in exclusive locking mode still uses them); memory-mapped reads
// (version 3) are not offered.
const sqlite3_io_methods kMainMethods = {2,
                                         MainClose,
                                         MainRead,
                                         MainWrite,
                                         MainTruncate,
                                         MainSync,
                                         MainFileSize,
                                         MainLock,
                                         MainUnlock,
                                         MainCheckReservedLock,
                                         MainFileControl,
                                         MainSectorSize,
                                         MainDeviceCharacteristics,
                                         MainShmMap,
                                         MainShmLock,
                                         MainShmBarrier,
                                         MainShmUnmap,
                                         nullptr,
                                         nullptr};

}  // namespace

const std::size_t kWrapperBytes = sizeof(WalFile) > sizeof(MainFile) ? sizeof(WalFile)
                                                                     : sizeof(MainFile);

int OpenMain(sqlite3_vfs* real_vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  auto* main = reinterpret_cast<MainFile*>(file);
  main->real = reinterpret_cast<sqlite3_file*>(main + 1);
  main->exclusive_mode = false;
  main->escalated = false;
  int opened = 0;
  const int rc = real_vfs->xOpen(real_vfs, name, main->real, flags, &opened);
  if (out_flags != nullptr) *out_flags = opened;
  main->writable = (opened & SQLITE_OPEN_READWRITE) != 0;
  file->pMethods = main->real->pMethods != nullptr ? &kMainMethods : nullptr;
  return rc;
}

int OpenWal(sqlite3_vfs* real_vfs, sqlite3_filename name, sqlite3_file* file, int flags,
            int* out_flags) {
  auto* wal = reinterpret_cast<WalFile*>(file);
  wal->name = name;
  wal->real = reinterpret_cast<sqlite3_file*>(wal + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, wal->real, flags, out_flags);
  file->pMethods = wal->real->pMethods != nullptr ? &kWalMethods : nullptr;
  return rc;
}

bool WalReadRefused() { return t_wal_read_refused; }

void ForgetWalRefusal() { t_wal_read_refused = false; }

}  // namespace internal
}  // namespace ORVALoginService

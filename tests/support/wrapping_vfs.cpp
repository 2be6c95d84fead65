/*
 * Puts a layer of functions between SQLite and its default VFS. Register() saves the default and
 * installs the layer; Open() then lays a WrappedFile over the memory SQLite provides and gives it
 * a method table whose functions find the real file again and call on. Most file calls go through
 * Around(), which tells the file hooks before and after. The real VFS and the hooks are plain
 * globals read without a lock, so Register() has to finish before other threads use SQLite.
 */
#include "support/wrapping_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace testsupport {
namespace wrapping_vfs {
namespace {

sqlite3_vfs* g_real = nullptr;
// SQLite keeps a pointer to the registered structure, so it has to live as long as the program.
sqlite3_vfs g_vfs;
Hooks g_hooks;

int Before(int (*hook)()) { return hook != nullptr ? hook() : SQLITE_OK; }

// Our file: the real VFS's file follows right after it.
struct WrappedFile {
  // Must stay the first member: SQLite hands back a pointer to it, and Ours() casts that to the
  // whole structure.
  sqlite3_file base;
  sqlite3_file* real;
  const char* path;  // valid until the file is closed (SQLite's rule)
  int flags;
};

WrappedFile* Ours(sqlite3_file* file) { return reinterpret_cast<WrappedFile*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Ours(file)->real; }

FileCall Describe(Call kind, sqlite3_file* f) {
  // The data, amount and offset start out empty; Write() and Truncate() fill in what they have.
  FileCall call{kind, Ours(f)->path, Ours(f)->flags, nullptr, 0, 0, Real(f)};
  return call;
}

// Runs `real_call` between the file hooks.
template <typename RealCall>
int Around(const FileCall& call, RealCall real_call) {
  // A nonzero result from `before` ends the call here: the real file is not touched and `after`
  // hears nothing. `after` sees the result but cannot change it.
  if (g_hooks.before != nullptr) {
    if (const int rc = g_hooks.before(call)) return rc;
  }
  const int rc = real_call();
  if (g_hooks.after != nullptr) g_hooks.after(call, rc);
  return rc;
}

int Close(sqlite3_file* f) {
  return Around(Describe(Call::kClose, f), [&] { return Real(f)->pMethods->xClose(Real(f)); });
}
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  return Around(Describe(Call::kRead, f),
                [&] { return Real(f)->pMethods->xRead(Real(f), buf, amount, offset); });
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  // Asked before the file hooks: if it returns SQLITE_FULL, no byte is written and neither
  // `before` nor `after` learns of the attempt.
  if (const int rc = Before(g_hooks.write)) return rc;
  FileCall call = Describe(Call::kWrite, f);
  call.data = buf;
  call.amount = amount;
  call.offset = offset;
  return Around(call, [&] { return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset); });
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  FileCall call = Describe(Call::kTruncate, f);
  call.offset = size;
  return Around(call, [&] { return Real(f)->pMethods->xTruncate(Real(f), size); });
}
int Sync(sqlite3_file* f, int flags) {
  if (const int rc = Before(g_hooks.sync)) return rc;
  return Around(Describe(Call::kSync, f), [&] { return Real(f)->pMethods->xSync(Real(f), flags); });
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Around(Describe(Call::kFileSize, f),
                [&] { return Real(f)->pMethods->xFileSize(Real(f), size); });
}
int Lock(sqlite3_file* f, int level) {
  // This hook gets the level, so it can refuse, say, only the step to SQLITE_LOCK_EXCLUSIVE.
  if (g_hooks.lock != nullptr) {
    if (const int rc = g_hooks.lock(level)) return rc;
  }
  return Around(Describe(Call::kLock, f), [&] { return Real(f)->pMethods->xLock(Real(f), level); });
}
int Unlock(sqlite3_file* f, int level) {
  return Around(Describe(Call::kUnlock, f),
                [&] { return Real(f)->pMethods->xUnlock(Real(f), level); });
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  // Reported as kLock although it takes no lock, so a file hook that counts kLock counts these
  // too. The lock hook is not asked.
  return Around(Describe(Call::kLock, f),
                [&] { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); });
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Around(Describe(Call::kOther, f),
                [&] { return Real(f)->pMethods->xFileControl(Real(f), op, arg); });
}
// The result is a number of bytes, not a result code, so an error from a hook would be taken for a
// size. This call and the next bypass the hooks.
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Around(Describe(Call::kShm, f),
                [&] { return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out); });
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // Releasing comes through here as well as taking; the hook tells them apart by SQLITE_SHM_UNLOCK
  // and SQLITE_SHM_LOCK in the flags.
  if (g_hooks.shm_lock != nullptr) {
    if (const int rc = g_hooks.shm_lock(flags)) return rc;
  }
  return Around(Describe(Call::kShm, f),
                [&] { return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags); });
}
// Returns nothing, so there is no way to report a failure, and no hook is called.
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  return Around(Describe(Call::kShm, f),
                [&] { return Real(f)->pMethods->xShmUnmap(Real(f), delete_flag); });
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  // Pages read through a memory map come this way and not through Read(), so a hook that watches
  // kRead does not see them.
  return Around(Describe(Call::kOther, f),
                [&] { return Real(f)->pMethods->xFetch(Real(f), offset, amount, out); });
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return Around(Describe(Call::kOther, f),
                [&] { return Real(f)->pMethods->xUnfetch(Real(f), offset, page); });
}

sqlite3_io_methods MethodsFor(const sqlite3_io_methods* real) {
  sqlite3_io_methods m;
  std::memset(&m, 0, sizeof m);
  // SQLite goes by iVersion to know which methods exist. Those beyond the real file's version stay
  // null from the memset and are not offered.
  m.iVersion = real->iVersion;
  m.xClose = Close;
  m.xRead = Read;
  m.xWrite = Write;
  m.xTruncate = Truncate;
  m.xSync = Sync;
  m.xFileSize = FileSize;
  m.xLock = Lock;
  m.xUnlock = Unlock;
  m.xCheckReservedLock = CheckReservedLock;
  m.xFileControl = FileControl;
  m.xSectorSize = SectorSize;
  m.xDeviceCharacteristics = DeviceCharacteristics;
  if (real->iVersion >= 2) {
    m.xShmMap = ShmMap;
    m.xShmLock = ShmLock;
    m.xShmBarrier = ShmBarrier;
    m.xShmUnmap = ShmUnmap;
  }
  if (real->iVersion >= 3) {
    m.xFetch = Fetch;
    m.xUnfetch = Unfetch;
  }
  return m;
}

// One table of methods for each iVersion the real VFS hands out.
const sqlite3_io_methods* Methods(const sqlite3_io_methods* real) {
  static sqlite3_io_methods v1, v2, v3;
  static bool made = false;
  if (!made) {
    // MethodsFor() reads only iVersion, so a copy with that number changed is enough to build each
    // table. The wrappers call through each file's own methods, so one table serves files whose
    // real methods differ.
    sqlite3_io_methods copy = *real;
    copy.iVersion = 1;
    v1 = MethodsFor(&copy);
    copy.iVersion = 2;
    v2 = MethodsFor(&copy);
    copy.iVersion = 3;
    v3 = MethodsFor(&copy);
    made = true;
  }
  // A version above 3 gets the version 3 table, which hides newer methods that have no wrapper
  // here.
  return real->iVersion >= 3 ? &v3 : real->iVersion == 2 ? &v2 : &v1;
}

// The VFS's own calls use g_real, never pAppData: the query library's VFS
// copies this structure and sets a pAppData of its own.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<WrappedFile*>(file);
  // The space behind our structure is there because Register() adds the real VFS's file size to
  // szOsFile.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->path = name;
  ours->flags = flags;
  // SQLite closes a file after a failed open only if its methods are set. Null here means that an
  // open refused by a hook is not followed by Close(), which would reach a real file never opened.
  ours->base.pMethods = nullptr;
  if (const int rc = Before(g_hooks.open)) return rc;
  // Around() does not fit here, because `real` has to change between the two hooks: null before
  // the open, the opened file after it.
  FileCall call{Call::kOpen, name, flags, nullptr, 0, 0, nullptr};
  if (g_hooks.before != nullptr) {
    if (const int rc = g_hooks.before(call)) return rc;
  }
  const int rc = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
  // Decided by the real file's methods, not by `rc`: a real open may fail and still set them, and
  // then SQLite's close must get through to it.
  if (ours->real->pMethods != nullptr) ours->base.pMethods = Methods(ours->real->pMethods);
  call.real = ours->real->pMethods != nullptr ? ours->real : nullptr;
  if (g_hooks.after != nullptr) g_hooks.after(call, rc);
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // A deletion has no open file, so the call is described from the arguments alone.
  const FileCall call{Call::kDelete, name, sync_dir, nullptr, 0, 0, nullptr};
  return Around(call, [&] { return g_real->xDelete(g_real, name, sync_dir); });
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int Sleep(sqlite3_vfs*, int micro) { return g_real->xSleep(g_real, micro); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError != nullptr ? g_real->xGetLastError(g_real, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

void Register(const char* name, const Hooks& hooks) {
  // Initializing registers the built-in VFSes, so the lookup has a default to find.
  sqlite3_initialize();
  // After a first call the default is g_vfs itself; a second call would make it wrap itself and
  // recurse without end.
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) return;
  g_hooks = hooks;
  std::memset(&g_vfs, 0, sizeof g_vfs);
  // Version 2 ends with xCurrentTimeInt64; the system call methods of version 3 are not offered.
  g_vfs.iVersion = 2;
  // With a WrappedFile of 32 bytes and a real file of 120, SQLite reserves 152 for each file and
  // the real one starts at byte 32.
  g_vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = name;
  g_vfs.xOpen = Open;
  g_vfs.xDelete = Delete;
  g_vfs.xAccess = Access;
  g_vfs.xFullPathname = FullPathname;
  g_vfs.xDlOpen = DlOpen;
  g_vfs.xDlError = DlError;
  g_vfs.xDlSym = DlSym;
  g_vfs.xDlClose = DlClose;
  g_vfs.xRandomness = Randomness;
  g_vfs.xSleep = Sleep;
  g_vfs.xCurrentTime = CurrentTime;
  g_vfs.xGetLastError = GetLastError;
  g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace wrapping_vfs
}  // namespace testsupport

/*
 * Counts the SQLite file calls of one chosen kind and turns selected ones into SQLite error codes.
 * Register() hands the Fail functions to the wrapping VFS as hooks, and each asks Hit(), which
 * counts the call and decides. Arm() sets the kind and the failing position in process-wide
 * atomics, so one fault setting is active at a time.
 */
#include "fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "support/wrapping_vfs.h"

namespace reliability {
namespace fault {
namespace {

// -1 equals no Kind, so nothing is counted or failed before the first Arm().
std::atomic<int> g_kind{-1};
std::atomic<long> g_nth{LONG_MAX};
std::atomic<bool> g_sticky{false};
std::atomic<long> g_calls{0};
std::atomic<long> g_failed{0};
std::atomic<bool> g_armed{false};

// True when this call of `kind` is to fail.
bool Hit(Kind kind) {
  if (g_kind.load() != static_cast<int>(kind)) return false;
  // Counted before the armed check, so counting continues after Clear(). With nth = 2, call 2
  // fails, and with sticky also 3 and later; a full disk with nth = 0 fails from call 1.
  const long call = ++g_calls;
  if (!g_armed.load()) return false;
  const long nth = g_nth.load();
  const bool fail =
      kind == Kind::kFullDisk ? call > nth : (call == nth || (g_sticky && call > nth));
  if (fail) ++g_failed;
  return fail;
}

int FailOpen() { return Hit(Kind::kOpen) ? SQLITE_CANTOPEN : SQLITE_OK; }
int FailWrite() {
  // At most one of the two kinds is the armed one, so a write is counted once.
  if (Hit(Kind::kWrite)) return SQLITE_IOERR_WRITE;
  if (Hit(Kind::kFullDisk)) return SQLITE_FULL;
  return SQLITE_OK;
}
int FailSync() { return Hit(Kind::kSync) ? SQLITE_IOERR_FSYNC : SQLITE_OK; }
int FailLock(int) { return Hit(Kind::kLock) ? SQLITE_IOERR_LOCK : SQLITE_OK; }
int FailShmLock(int flags) {
  return (flags & SQLITE_SHM_LOCK) != 0 && Hit(Kind::kLock) ? SQLITE_IOERR_SHMLOCK : SQLITE_OK;
}

void Register() {
  testsupport::wrapping_vfs::Hooks hooks;
  hooks.open = FailOpen;
  hooks.write = FailWrite;
  hooks.sync = FailSync;
  hooks.lock = FailLock;
  hooks.shm_lock = FailShmLock;
  testsupport::wrapping_vfs::Register("reliability-fault", hooks);
}

}  // namespace

const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kOpen:
      return "open";
    case Kind::kWrite:
      return "write";
    case Kind::kSync:
      return "sync";
    case Kind::kLock:
      return "lock";
    case Kind::kFullDisk:
      return "full disk";
  }
  return "?";
}

void Install() {
  static std::once_flag once;
  std::call_once(once, Register);
}

void Arm(Kind kind, long nth, bool sticky) {
  g_armed = false;
  g_calls = 0;
  g_failed = 0;
  g_nth = nth;
  g_sticky = sticky;
  g_kind = static_cast<int>(kind);
  g_armed = true;
}

void Clear() { g_armed = false; }
long Calls() { return g_calls.load(); }
long Failed() { return g_failed.load(); }

}  // namespace fault
}  // namespace reliability

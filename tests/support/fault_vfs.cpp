#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>

#include "support/wrapping_vfs.h"

namespace fault_vfs {
namespace {

std::atomic<bool> g_fail_writes{false};
std::atomic<int> g_fail_shared_locks{0};
std::atomic<int> g_failed{0};

int FailWrite() {
  if (!g_fail_writes) return SQLITE_OK;
  ++g_failed;
  return SQLITE_IOERR_WRITE;
}

int FailSync() {
  if (!g_fail_writes) return SQLITE_OK;
  ++g_failed;
  return SQLITE_IOERR_FSYNC;
}

int FailSharedLock(int level) {
  if (level != SQLITE_LOCK_SHARED) return SQLITE_OK;
  int left = g_fail_shared_locks.load();
  while (left > 0 && !g_fail_shared_locks.compare_exchange_weak(left, left - 1)) {
  }
  if (left <= 0) return SQLITE_OK;
  ++g_failed;
  return SQLITE_IOERR_LOCK;
}

// Registered while the program starts, before any test opens a session.
const bool g_registered = [] {
  wrapping_vfs::Hooks hooks;
  hooks.write = FailWrite;
  hooks.sync = FailSync;
  hooks.lock = FailSharedLock;
  wrapping_vfs::Register("orva-test-fault", hooks);
  return true;
}();

}  // namespace

void FailWrites(bool on) { g_fail_writes = on; }
void FailNextSharedLocks(int count) { g_fail_shared_locks = count; }
void Disarm() {
  g_fail_writes = false;
  g_fail_shared_locks = 0;
  g_failed = 0;
}
int FailedCalls() { return g_failed; }

}  // namespace fault_vfs

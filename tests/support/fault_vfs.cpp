/*
 * Hooks for a wrapped SQLite VFS decide for each write, sync or lock whether it gets an error code
 * or SQLITE_OK. They read atomic switches and counters that the public functions set, and count
 * each failure they cause.
 */
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>

#include "support/wrapping_vfs.h"

namespace testsupport {
namespace fault_vfs {
namespace {

std::atomic<bool> g_fail_writes{false};
std::atomic<int> g_fail_shared_locks{0};
std::atomic<int> g_failed{0};
std::atomic<int> g_fail_next_writes{0};
std::atomic<int> g_next_write_code{SQLITE_IOERR_WRITE};

// Takes one from `counter` while it is above 0; true when it did.
bool TakeOne(std::atomic<int>& counter) {
  int left = counter.load();
  // A failed exchange reloads `left`, so competing threads cannot take the same unit. With 1 left
  // and two callers, one gets true and the other sees 0.
  while (left > 0 && !counter.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

int FailWrite() {
  if (TakeOne(g_fail_next_writes)) {
    ++g_failed;
    return g_next_write_code;
  }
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
  // The level is tested first, so locks of other levels do not use up the count.
  if (level != SQLITE_LOCK_SHARED || !TakeOne(g_fail_shared_locks)) return SQLITE_OK;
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
void FailNextWrites(int count, int code) {
  // Stored before the count, so a write that sees the new count also finds its code.
  g_next_write_code = code;
  g_fail_next_writes = count;
}
void Disarm() {
  g_fail_writes = false;
  g_fail_shared_locks = 0;
  g_fail_next_writes = 0;
  g_failed = 0;
}
int FailedCalls() { return g_failed; }

}  // namespace fault_vfs
}  // namespace testsupport

#include "support/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>

#include "support/wrapping_vfs.h"

namespace testsupport {
namespace fault_vfs {
namespace {

constexpr int kKinds = static_cast<int>(Kind::kFullDisk) + 1;

// What is armed for one kind of call: its calls from `first` to `last`
// (counted from 1 since it was armed) fail with `code`. `armed` is set last
// and cleared first, so that a call never meets half a setting.
struct Rule {
  std::atomic<bool> armed{false};
  std::atomic<long> first{LONG_MAX};
  std::atomic<long> last{LONG_MAX};
  std::atomic<int> code{SQLITE_OK};
  std::atomic<long> calls{0};
  std::atomic<long> failed{0};
};

Rule g_rules[kKinds];
std::atomic<int> g_last_armed{static_cast<int>(Kind::kWrite)};
std::atomic<int> g_failed_since_disarm{0};

Rule& RuleOf(Kind kind) { return g_rules[static_cast<int>(kind)]; }

void Set(Kind kind, long first, long last, int code) {
  Rule& rule = RuleOf(kind);
  rule.armed = false;
  rule.calls = 0;
  rule.failed = 0;
  rule.first = first;
  rule.last = last;
  rule.code = code;
  rule.armed = true;
}

// The error this call of `kind` fails with, or SQLITE_OK to let it through.
int Hit(Kind kind) {
  Rule& rule = RuleOf(kind);
  const long call = ++rule.calls;
  if (!rule.armed || call < rule.first || call > rule.last) return SQLITE_OK;
  ++rule.failed;
  ++g_failed_since_disarm;
  return rule.code;
}

int FailOpen() { return Hit(Kind::kOpen); }
int FailWrite() {
  const int rc = Hit(Kind::kWrite);
  return rc != SQLITE_OK ? rc : Hit(Kind::kFullDisk);
}
int FailSync() { return Hit(Kind::kSync); }
int FailLock(int level) {
  const int rc = Hit(Kind::kLock);
  return rc != SQLITE_OK || level != SQLITE_LOCK_SHARED ? rc : Hit(Kind::kSharedLock);
}
int FailShmLock(int flags) {
  if ((flags & SQLITE_SHM_LOCK) == 0) return SQLITE_OK;
  return Hit(Kind::kLock) != SQLITE_OK ? SQLITE_IOERR_SHMLOCK : SQLITE_OK;
}

// Each kind's name and error, in the order of Kind.
struct KindInfo {
  const char* name;
  int code;
};
constexpr KindInfo kKindInfo[kKinds] = {
    {"open", SQLITE_CANTOPEN},   {"write", SQLITE_IOERR_WRITE},      {"sync", SQLITE_IOERR_FSYNC},
    {"lock", SQLITE_IOERR_LOCK}, {"shared lock", SQLITE_IOERR_LOCK}, {"full disk", SQLITE_FULL},
};

int CodeOf(Kind kind) { return kKindInfo[static_cast<int>(kind)].code; }

// Registered while the program starts, before any test opens a session.
const bool g_registered = [] {
  wrapping_vfs::Hooks hooks;
  hooks.open = FailOpen;
  hooks.write = FailWrite;
  hooks.sync = FailSync;
  hooks.lock = FailLock;
  hooks.shm_lock = FailShmLock;
  wrapping_vfs::Register("orva-test-fault", hooks);
  return true;
}();

}  // namespace

const char* Name(Kind kind) { return kKindInfo[static_cast<int>(kind)].name; }

void Arm(Kind kind, long nth, bool sticky) {
  Clear();
  g_last_armed = static_cast<int>(kind);
  if (kind == Kind::kFullDisk) {
    Set(kind, nth < LONG_MAX ? nth + 1 : LONG_MAX, LONG_MAX, CodeOf(kind));
  } else {
    Set(kind, nth, sticky ? LONG_MAX : nth, CodeOf(kind));
  }
}

void Clear() {
  for (Rule& rule : g_rules) rule.armed = false;
}

long Calls() { return g_rules[g_last_armed].calls.load(); }
long Failed() { return g_rules[g_last_armed].failed.load(); }

void FailWrites(bool on) {
  if (on) {
    Set(Kind::kWrite, 1, LONG_MAX, CodeOf(Kind::kWrite));
    Set(Kind::kSync, 1, LONG_MAX, CodeOf(Kind::kSync));
  } else {
    RuleOf(Kind::kWrite).armed = false;
    RuleOf(Kind::kSync).armed = false;
  }
}

void FailNextSharedLocks(int count) { Set(Kind::kSharedLock, 1, count, CodeOf(Kind::kSharedLock)); }

void FailNextWrites(int count, int code) { Set(Kind::kWrite, 1, count, code); }

void Disarm() {
  Clear();
  g_failed_since_disarm = 0;
}

int FailedCalls() { return g_failed_since_disarm; }

}  // namespace fault_vfs
}  // namespace testsupport

// A power-cut model under SQLite: a VFS, registered as the default before the
// query library registers its own (which then wraps this one), that keeps for
// every file of one folder the content it had at its last sync and the writes
// and truncations made since, and stops every process at a chosen write,
// truncation, sync or delete (the cut). Afterwards ApplyCut() rewrites the
// folder as the power cut would have left the disk.
//
// The model, for each file of the folder (the WAL index "-shm" aside):
// - a successful xSync makes the file's current content and its name durable;
// - writes and truncations since the last sync are pending: at the cut they
//   are dropped (kDrop: the file reverts to its content at its last sync) or
//   torn (kTorn: every 512-byte sector touched since the sync holds its
//   content as of a random moment since then, from "as synced" to "as last
//   written", and the file's length is its length as of another such moment);
// - a file never synced reverts to absent, and a delete is pending until the
//   folder is synced, which SQLite's unix VFS does on a delete that asks for
//   it and on the first sync of a WAL or journal it opened for creation: then
//   every name of the folder is durable as it is (a file made since its last
//   sync is durable as empty, then its pending writes apply);
// - the WAL index "-shm" is removed: SQLite rebuilds it from the WAL whatever
//   it holds, and it is never synced;
// - folders themselves, modes and owners are not modelled.
//
// The record lives in memory shared with every process forked after
// Install(), so a cut applies to all of them at once. Calls are counted and
// recorded under one lock shared by all processes, so that every sync sees
// exactly the writes made before it.
#ifndef ORVADEVICEDB_TESTS_RELIABILITY_POWERCUT_VFS_H_
#define ORVADEVICEDB_TESTS_RELIABILITY_POWERCUT_VFS_H_

#include <random>
#include <string>

namespace reliability {
namespace powercut {

// What a process does at the cut and at every later call of the VFS: end at
// once (SIGKILL, a machine losing power), or see every call fail with an I/O
// error (a disk that went away; closes and unlocks still go through, so the
// library's own error handling runs and reports).
enum class Stop { kKill, kFail };
// How ApplyCut() treats the pending writes.
enum class Variant { kDrop, kTorn };

const char* Name(Stop stop);
const char* Name(Variant variant);

// Registers the VFS as SQLite's default and maps the shared record;
// idempotent. Must run before the first session of the process opens.
void Install();

// Starts recording the files of `folder` (absolute, no trailing slash):
// what they hold now counts as synced. The cut comes before the `cut_at`th
// write, truncation, sync or delete of a file of the folder, counted over
// every process (1-based; 0: no cut). Then every call of every process stops
// as `stop` says.
void Start(const std::string& folder, long cut_at, Stop stop);
// Writes, truncations, syncs and deletes counted since Start().
long Events();
// True once the cut happened.
bool CutHappened();
// When it happened (std::chrono::steady_clock, in nanoseconds), or -1.
long long CutTime();
// Once no process uses the folder any more: rewrites it as the cut left the
// disk (with the pending writes as `variant` says, chosen with `random`),
// removes the WAL index and stops recording. Returns an empty string, or
// what went wrong (the record overflowed, a file could not be written).
std::string ApplyCut(Variant variant, std::mt19937& random);

// What the last ApplyCut() found: files with writes or truncations since
// their last sync, and (kTorn) the sectors those writes touched, by what the
// cut kept of them: nothing, everything, or some of their writes.
struct CutStats {
  long files_with_pending = 0;
  long sectors_dropped = 0;
  long sectors_kept = 0;
  long sectors_between = 0;
};
CutStats LastCut();

// What the calling thread did to the files from BeginOperation() on: whether
// it wrote to the WAL, and whether a sync of the main database by this thread
// (a checkpoint) followed its last write to the WAL.
struct Operation {
  bool wrote_wal = false;
  bool checkpointed = false;
};
void BeginOperation();
Operation EndOperation();

}  // namespace powercut
}  // namespace reliability

#endif  // ORVADEVICEDB_TESTS_RELIABILITY_POWERCUT_VFS_H_

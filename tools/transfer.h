// What `restore` and `recover` share: a candidate database in memory is
// checked as this build makes databases, then copied into the account's
// live database in one transaction; new files are made beside a name
// (Temporary) and given it without replacing anything; the report is
// written. Defined in backup.cpp. Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_TRANSFER_H_
#define ORVADEVICEDB_TOOLS_TRANSFER_H_

#include <json/json.h>

#include <cstddef>
#include <string>

#include "call.h"
#include "maintenance/database.h"
#include "maintenance/fd.h"

namespace orvatool {

// Where a file is: its folder, opened without following a symbolic link at
// any folder on the way, and its last name. Everything done with the file
// is done through the folder's descriptor, so that no link planted on the
// way (by whoever may write in a folder of it) sends root's copy or read
// elsewhere.
struct Place {
  Fd folder;
  std::string name;  // the last name, never empty, "." or ".."
  std::string file;  // the file as given, for messages
};

constexpr char kTemporaryLetters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kTemporaryRandomLetters = 6;

// A new file ".NAME.XXXXXX" in `place`'s folder, made exclusively (never
// through a link) with mode 0600, open for reading and writing and held
// with an flock (an earlier backup's are removed only when no process holds
// them); removed when the object goes unless it was given its name
// (Renamed()). Raises Failure when none can be made.
class Temporary {
 public:
  explicit Temporary(const Place& place);
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Fd& fd() { return fd_; }
  const std::string& name() const { return name_; }
  // The file's path as the place's folder was given, for messages.
  std::string shown() const;
  // The file has its name now: there is nothing to remove.
  void Renamed() { name_.clear(); }

 private:
  const Place& place_;
  Fd fd_;
  std::string name_;
};

// Gives `from` the name `to` in `folder` unless `to` exists (then false,
// errno EEXIST). A file system without RENAME_NOREPLACE gets a hard link
// and an unlink.
bool RenameWithoutReplacing(int folder, const std::string& from, const std::string& to);

// Writes all of `data` to `fd`; raises Failure "WHAT: ERROR" when it cannot.
void WriteAll(int fd, const std::string& data, const std::string& what);

// Checks the database on `db`, called `name` (quoted) in messages, as a
// restore takes it, its schema before any record is read: exactly this
// build's schema (no trigger or view), passing SQLite's integrity check,
// with a schema version this build knows, stored as setup makes it, every
// value of its column's type. Returns its number of records; raises
// Failure "NAME ..." with the first thing wrong.
long long CheckCandidate(Connection& db, const std::string& name);

// Copies every page of `candidate` (called `name` in messages) into the
// account's live database in one write transaction under its lock: a
// session already waiting for the lock then works on the copied database,
// not on a file that a rename took the name from. A candidate whose page
// size is not the live database's is refused. Raises Failure with `what`
// (which says the database is unchanged) and the cause.
void CopyIntoLive(Connection& candidate, const std::string& name, LiveDatabase& live,
                  const std::string& account, const std::string& what);

// Writes the report at once, so that a failure to write it is the command's.
// The work is done by then: `done` says so ("backed up into 'FILE'") in the
// line about the failure.
int Report(const Json::Value& report, bool pretty, const std::string& done);

// Runs `work`, which touches the account's live database; its failure
// names what keeps the database from being used, when the tool sees it (a
// link, a hard link or a special file at the -wal or -shm, where SQLite says
// only "unable to open database file").
template <typename Work>
auto OnLiveDatabase(const Call& call, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const Failure& failure) {
    const std::string blocked = call.ExplainDatabase();
    if (blocked.empty()) throw;
    throw Failure(std::string(failure.what()) + " (" + blocked + ")");
  }
}

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_TRANSFER_H_

// What a restore (and a recover) puts in place of an account's live
// database: a candidate database read into memory and checked as this build
// makes databases, then copied into the live database in one transaction
// under its lock. Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_RESTORE_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_RESTORE_H_

#include <cstddef>
#include <string>

#include "maintenance/database.h"

namespace orvatool {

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

// A file given to `restore`, read whole and checked before anything of the
// account's is touched: a SQLite database in rollback-journal mode, no
// larger than kMaxDatabaseBytes, with no changes beside it, whose checks
// (CheckCandidate) pass. Raises Failure "'FILE' ..." with the first thing
// wrong.
class RestoreCandidate {
 public:
  explicit RestoreCandidate(const std::string& file);

  const std::string& file() const { return file_; }
  long long records() const { return records_; }
  std::size_t bytes() const { return bytes_; }
  MemoryDatabase& database() { return database_; }

 private:
  std::string file_;
  MemoryDatabase database_;
  std::size_t bytes_ = 0;
  long long records_ = 0;
};

// Copies `candidate` into the database `db_path` of `account`, set up first
// when there is none; true when it was set up. Raises Failure (the database
// unchanged) when the copy fails.
bool RestoreInto(RestoreCandidate& candidate, const std::string& account,
                 const std::string& db_path);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_RESTORE_H_

// What can be read of an account's damaged database, saved into a fresh one
// made by the schema script, which then takes the old one's place as a
// restore's copy does. Used by one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_RECOVER_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_RECOVER_H_

#include <chrono>
#include <string>
#include <vector>

namespace orvatool {

// The most statements, and the most time, the reading of the old table
// takes: a table whose damage makes every range fail is halved down to
// single rowids, and a file of the account's can spread its rowids over the
// whole 64-bit range. What is left when either is spent is reported as not
// read. (Each statement also has the guard's own deadline.)
constexpr long long kMaxReads = 200000;
constexpr auto kMaxReading = std::chrono::seconds(120);

struct RowidRange {
  long long first;
  long long last;
};

// What a recover saved, and what it could not.
struct RecoverResult {
  long long saved = 0;             // records in the recovered database
  long long duplicates = 0;        // records of an id saved already, left out
  std::vector<long long> refused;  // rowids of records with a value of another type
  std::vector<RowidRange> unread;  // rowid ranges that could not be read, in order
  // SQLite's message for the first single rowid that could not be read
  // (escaped), or "" when every read that was tried succeeded.
  std::string unread_cause;
  // `lost` holds the ids of the records that could not be read; false: their
  // number is unknown.
  bool counted = true;
  std::vector<std::string> lost;
  bool complete = true;           // false: the reading stopped at its limit
  long long cut_at = -1;          // the size of a file cut short; -1 when it was not
  std::vector<std::string> kept;  // the copies of the old files
  long long bytes = 0;            // of the recovered database
  std::string warning;            // what went wrong after the work was done, or ""
};

// Recovers the account's existing database `db_path`, opened through the library's guards
// (LiveDatabase) and held under its lock from the first read to the switch. Its schema must read
// and be this build's. The table "user" is read by rowid ranges; a range that fails is halved down
// to single rowids, and what still fails is skipped; the id index then names every record it lists
// that was not saved, and each of those is tried once more by its id. A record with a value of
// another type than its column's is left out. Of several records of one id the one of the largest
// mtime is kept, the first read (smallest rowid) of equal ones. The records
// saved go into a fresh in-memory database made as setup makes one (the
// creation pragmas, the schema script), checked as a restore checks its file;
// when `keep`, the old database and its -wal are copied, byte for byte, to
// DB.damaged-YYYYmmddTHHMMSS (UTC; "-2", "-3"... added when taken) and
// DB.damaged-...-wal beside it, made as the account works there, never through
// a link or over a file; then the fresh pages are copied into the database in
// one transaction. Nothing of the database changes when anything fails (the
// copies are removed then, and the connection's close leaves the -wal as it
// is). A database file cut short (not a whole number of pages, or fewer than
// its header claims), which no connection opens, is read from its bytes
// instead (as the account, at most kMaxDatabaseBytes), padded with empty
// pages in memory, and the fresh database is renamed over it. Returns what it saved
// and where; raises Failure "recovering the database of 'ACCOUNT' failed;
// the database is unchanged: ..." when anything fails.
RecoverResult RecoverDatabase(const std::string& account, const std::string& db_path, bool keep);

// True, with `image` set to the file's bytes padded with empty pages to the
// count its reading needs, when the database `db_path` of `account` is a file
// cut short that recover reads from its bytes (read as recover reads it: as
// the account when root works in the account's folder). Raises Failure when
// root cannot act as the account.
bool CutShortImage(const std::string& account, const std::string& db_path, std::string& image);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_RECOVER_H_

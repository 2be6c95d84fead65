// The tool's `recover` command: what can be read of an account's damaged
// database saved into a fresh one made by the schema script, which then
// takes the old one's place as a restore's copy does.
#ifndef ORVADEVICEDB_TOOLS_RECOVER_H_
#define ORVADEVICEDB_TOOLS_RECOVER_H_

#include <string>

#include "call.h"

namespace orvatool {

// `recover ACCOUNT [--no-keep]`, on the account's existing database
// (call.db_path()), opened through the library's guards (LiveDatabase) and held
// under its lock from the first read to the switch. Its schema must read and be
// this build's. The table "user" is read by rowid ranges; a range that fails is
// halved down to single rowids, and what still fails is skipped; the id index
// then names every record it lists that was not saved, and each of those is
// tried once more by its id. A record with a value of another type than its
// column's is left out. Of several records of one id the one of the largest
// mtime is kept, the first read (smallest rowid) of equal ones. The records
// saved go into a fresh in-memory database made as setup makes one (the
// creation pragmas, the schema script), checked as a restore checks its file;
// unless --no-keep, the old database and its -wal are copied, byte for byte, to
// DB.damaged-YYYYmmddTHHMMSS (UTC; "-2", "-3"... added when taken) and
// DB.damaged-...-wal beside it, made as the account works there, never through
// a link or over a file; then the fresh pages are copied into the database in
// one transaction. Nothing of the database changes when anything fails (the
// copies are removed then, and the connection's close leaves the -wal as it
// is). A database file cut short (not a whole number of pages, or fewer than
// its header claims), which no connection opens, is read from its bytes
// instead (as the account, at most kMaxDatabaseBytes), padded with empty
// pages in memory, and the fresh database is renamed over it. Prints one
// line of what it did on standard error and its JSON report on standard
// output.
int Recover(Call& call);

// True, with `image` set to the file's bytes padded with empty pages to the
// count its reading needs, when the database `db_path` of `account` is a file
// cut short that recover reads from its bytes (read as recover reads it: as
// the account when root works in the account's folder). Raises Failure when
// root cannot act as the account.
bool CutShortImage(const std::string& account, const std::string& db_path, std::string& image);

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_RECOVER_H_

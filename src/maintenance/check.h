// The read-only report of `orvadevicedb check ACCOUNT` on an account's
// database and everything it needs, for the person who meets a failure: a
// JSON value whose members the manual page lists (the tool prints it).
//
// The report is built without the platform's SDK (which makes missing
// folders) and without the library (whose sessions create the database, its
// -wal and -shm files): the path is derived as the SDK derives it, and the
// database is opened through the library's read-only guarded open
// (database.h), as the folder's owner when root works in a folder of someone
// else's,
// and only when the folder is the account's and the database and every
// file beside it are regular files of one name that belong to the account.
// Nothing is made, changed, written (not even the -shm) or given away.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_CHECK_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_CHECK_H_

#include <json/value.h>

#include <string>

namespace orvatool {

// Fills `report` (see the manual page for its members) and returns the first
// problem found, or an empty string when everything is sound.
std::string CheckAccount(const std::string& account, Json::Value& report);

// True when the database `db_path` of `account`, read as check reads it,
// is damaged as check finds it: SQLite's integrity check finds damage, or
// it, or the open, fails with SQLite's word for damage ("malformed", "not
// a database"). False also when it cannot tell (a lock held too long).
bool IsDamaged(const std::string& account, const std::string& db_path);

// True when the database `db_path` of `account`, read as check reads it,
// has exactly this build's schema (schema.h); false also when it cannot be
// read.
bool HasThisBuildsSchema(const std::string& account, const std::string& db_path);

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_CHECK_H_

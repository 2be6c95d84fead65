// `orvadevicedb check ACCOUNT`: a read-only report on an account's database
// and everything it needs, for the person who meets a failure.
//
// The report is built without the platform's SDK (which makes missing
// folders) and without the library (whose sessions create the database, its
// -wal and -shm files): the path is derived as the SDK derives it, and the
// database is opened through the query library's read-only guarded open
// (database.h), as the account when root works in the account's own folder,
// and only when the folder is the account's and the database and every
// file beside it are regular files of one name that belong to the account.
// Nothing is made, changed, written (not even the -shm) or given away.
#ifndef ORVADEVICEDB_TOOLS_CHECK_H_
#define ORVADEVICEDB_TOOLS_CHECK_H_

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

#endif  // ORVADEVICEDB_TOOLS_CHECK_H_

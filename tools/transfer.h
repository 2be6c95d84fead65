// What the commands `backup`, `restore` and `recover` share in the tool:
// their report, written at once, and the live database's failures named as
// the call sees the database. Their work is the maintenance library's
// (src/maintenance/). Defined in backup.cpp. Used by one thread.
#ifndef ORVADEVICEDB_TOOLS_TRANSFER_H_
#define ORVADEVICEDB_TOOLS_TRANSFER_H_

#include <json/json.h>

#include <cstddef>
#include <string>

#include "call.h"
#include "maintenance/database.h"
#include "maintenance/place.h"
#include "maintenance/restore.h"

namespace orvatool {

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
  return OnLiveDatabase(call.account(), call.db_path(), work);
}

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_TRANSFER_H_

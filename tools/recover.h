// The tool's `recover` command (the work: src/maintenance/recover.h).
#ifndef ORVADEVICEDB_TOOLS_RECOVER_H_
#define ORVADEVICEDB_TOOLS_RECOVER_H_

#include "call.h"

namespace orvatool {

// `recover ACCOUNT [--no-keep]`, on the account's existing database
// (call.db_path()): keeps a copy of the old files unless --no-keep. Prints
// one line of what it did on standard error and its JSON report on
// standard output.
int Recover(Call& call);

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_RECOVER_H_

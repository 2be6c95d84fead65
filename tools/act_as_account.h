// Whose rights the tool's work on an account's database runs with. Root
// working in an account's own folder (one that belongs to the account, not
// to root) works there as the account, as the library's setup does: what is
// made there (the database, its -wal and -shm) is the account's, and a link
// the account planted to a file of someone else's is neither opened (the
// query library takes only the acting account's own files then) nor written.
// Everyone else works with the process's own rights.
//
// ActAsAccount changes the calling thread's file-system ids and drops its
// supplementary groups (setfsuid, setfsgid and the kernel's setgroups act
// on that thread alone); the tool has one thread.
#ifndef ORVADEVICEDB_TOOLS_ACT_AS_ACCOUNT_H_
#define ORVADEVICEDB_TOOLS_ACT_AS_ACCOUNT_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "inspect.h"
#include "rights.h"

namespace orvatool {

// True, with `owner` set, when this process is root and the folder that
// holds `db_path` belongs to someone other than root: there, the work is
// done as the folder's owner when that owner is the account.
bool AccountFolderOwner(const std::string& db_path, uid_t& owner);

// The identity that works on the database `db_path` of `account`: the
// account's when `acts_as_account` and root works in the account's own
// folder; this process's otherwise.
Identity ActingIdentity(const std::string& account, const std::string& db_path,
                        bool acts_as_account);

// For its lifetime, root working in the account's own folder opens and
// creates files as the account, with the account's user and group and no
// other group; for anyone else it does nothing. Raises
// Failure (call.h) when the account's ids cannot be looked up or taken.
class ActAsAccount {
 public:
  ActAsAccount(const std::string& account, const std::string& db_path);
  ActAsAccount(const ActAsAccount&) = delete;
  ActAsAccount& operator=(const ActAsAccount&) = delete;

 private:
  // The library's own switch of the thread's rights (src/rights.h).
  std::optional<ORVALoginService::FileRights> rights_;
};

}  // namespace orvatool

#endif  // ORVADEVICEDB_TOOLS_ACT_AS_ACCOUNT_H_

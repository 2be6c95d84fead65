// Whose rights the tool's work on an account's database runs with: the
// library's one rule (src/rights.h). Root working on a database in a folder
// that belongs to someone else works there with the folder owner's user and
// the folder's group and no other group, as every session of the library
// does: what is made there is the owner's, and a link planted there to a
// file of someone else's is neither opened (the guarded file layer takes
// only the acting owner's own files then) nor written. Everyone else, and
// root in a folder of root's, works with the process's own rights.
//
// ActAsAccount changes the calling thread's file-system ids and drops its
// supplementary groups (setfsuid, setfsgid and the kernel's setgroups act
// on that thread alone); the tool has one thread.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_ACT_AS_ACCOUNT_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_ACT_AS_ACCOUNT_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "maintenance/inspect.h"
#include "rights.h"

namespace orvatool {

// The identity that works on the database `db_path` of `account`: when
// `acts_as_account` and root works in a folder of someone else's, its
// owner's (described as the account when it is the account's); this
// process's otherwise.
Identity ActingIdentity(const std::string& account, const std::string& db_path,
                        bool acts_as_account);

// For its lifetime, root working in a folder of someone else's opens and
// creates files with the owner's rights; for anyone else it does nothing.
// Raises Failure (call.h) when the ids cannot be taken.
class ActAsAccount {
 public:
  explicit ActAsAccount(const std::string& db_path);
  ActAsAccount(const ActAsAccount&) = delete;
  ActAsAccount& operator=(const ActAsAccount&) = delete;

 private:
  // The library's own switch of the thread's rights (src/rights.h).
  std::unique_ptr<ORVALoginService::FileRights> rights_;
};

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_ACT_AS_ACCOUNT_H_

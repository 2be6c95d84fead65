/*
 * Decides whether work on an account's database runs with the process's own rights or the
 * account's. ActingIdentity only reports the answer, while constructing an ActAsAccount makes the
 * switch. Both start from AccountFolderOwner and then require the account's uid to equal the
 * folder's owner; on a mismatch the process's rights stay.
 */
#include "act_as_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include "call.h"
#include "orvasdk/orvasdk.h"
#include "text.h"

namespace orvatool {
namespace {

// Ids that name nobody: what the SDK's lookup starts from, and what
// setfsuid and setfsgid take to change nothing and return the current id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

}  // namespace

bool AccountFolderOwner(const std::string& db_path, uid_t& owner) {
  if (geteuid() != 0) return false;
  const std::string::size_type slash = db_path.rfind('/');
  // The slash is kept so that a file directly under the root gives "/" and not an empty path.
  const std::string folder = slash == std::string::npos ? "." : db_path.substr(0, slash + 1);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return false;
  owner = st.st_uid;
  return true;
}

Identity ActingIdentity(const std::string& account, const std::string& db_path,
                        bool acts_as_account) {
  uid_t owner = kNoUid;
  Identity found;
  std::string ignored;
  if (acts_as_account && AccountFolderOwner(db_path, owner) &&
      LookUpAccount(account, found, ignored) && found.uid == owner) {
    return found;
  }
  return ThisProcess();
}

ActAsAccount::ActAsAccount(const std::string& account, const std::string& db_path) {
  uid_t owner = kNoUid;
  if (!AccountFolderOwner(db_path, owner)) return;
  uid_t uid = kNoUid;
  gid_t gid = kNoGid;
  // A failed lookup raises here, whereas ActingIdentity falls back to the process's identity.
  if (ORVAUserGetUGID(account.c_str(), &uid, &gid) == -1) {
    throw Failure("cannot look up the ids of " + Quoted(account));
  }
  if (uid != owner) return;
  try {
    rights_.emplace(uid, gid);
  } catch (const soci::soci_error&) {
    throw Failure("cannot act as " + Quoted(account) + " in its folder");
  }
}

}  // namespace orvatool

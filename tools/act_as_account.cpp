#include "act_as_account.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "call.h"
#include "orvasdk/orvasdk.h"
#include "text.h"

namespace orvatool {
namespace {

// Ids that name nobody: what the SDK's lookup starts from, and what
// setfsuid and setfsgid take to change nothing and return the current id.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

// The calling thread's supplementary groups; setgroups(2) straight from the
// kernel acts on the calling thread alone, as the ids above do.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

std::vector<gid_t> ThreadGroups() {
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) groups.clear();
  return groups;
}

}  // namespace

bool AccountFolderOwner(const std::string& db_path, uid_t& owner) {
  if (geteuid() != 0) return false;
  const std::string::size_type slash = db_path.rfind('/');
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
  if (ORVAUserGetUGID(account.c_str(), &uid, &gid) == -1) {
    throw Failure("cannot look up the ids of " + Quoted(account));
  }
  if (uid != owner) return;
  previous_groups_ = ThreadGroups();
  previous_gid_ = static_cast<gid_t>(setfsgid(kNoGid));
  previous_uid_ = static_cast<uid_t>(setfsuid(kNoUid));
  active_ = true;
  // Root's own groups go too: the account's rights alone decide.
  const bool groups_dropped = SetThreadGroups({});
  setfsgid(gid);
  setfsuid(uid);
  if (!groups_dropped || static_cast<uid_t>(setfsuid(kNoUid)) != uid ||
      static_cast<gid_t>(setfsgid(kNoGid)) != gid) {
    // A constructor that raises gets no destructor call.
    Restore();
    throw Failure("cannot act as " + Quoted(account) + " in its folder");
  }
}

ActAsAccount::~ActAsAccount() { Restore(); }

void ActAsAccount::Restore() {
  if (!active_) return;
  active_ = false;
  setfsuid(previous_uid_);
  setfsgid(previous_gid_);
  SetThreadGroups(previous_groups_);
}

}  // namespace orvatool

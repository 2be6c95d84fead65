// Whose rights the calling thread meets files with. Root working on a
// database in a folder that belongs to someone else works there with that
// owner's rights only: the thread's file-system user and group become the
// folder's owner and group, and its supplementary groups are dropped, so
// the kernel refuses whatever the owner could not do itself (open a file of
// someone else's that a link planted in the folder leads to, follow a
// journal to another folder) and whatever is made there is the owner's.
// Everything else of the process is untouched: the ids act on the calling
// thread alone, and other threads keep theirs.
//
// One rule for the library and the tool: every session of the library and
// every command of the tool that meets an account's database takes its
// rights from ForDatabase(). Private to the library (not installed, not
// exported); implemented with the session, whose every connection is opened
// under it.
#ifndef ORVADEVICEDB_SRC_RIGHTS_H_
#define ORVADEVICEDB_SRC_RIGHTS_H_

#include <soci/soci-backend.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database_files.h"

namespace ORVALoginService {

class __attribute__((visibility("hidden"))) FileRights {
 public:
  // For its lifetime, the calling thread works with the rights of uid:gid
  // and no supplementary group. Raises soci::soci_error when the ids cannot
  // be taken (nothing has changed then). Destroy it on the same thread.
  FileRights(uid_t uid, gid_t gid)
      : previous_uid_(static_cast<uid_t>(setfsuid(kNoUid))),
        previous_gid_(static_cast<gid_t>(setfsgid(kNoGid))),
        previous_groups_(ThreadGroups()) {
    const std::string refused = Take(uid, gid);
    if (!refused.empty()) {
      Restore();  // a constructor that raises gets no destructor call
      throw soci::soci_error("Cannot work with the rights of uid " + std::to_string(uid) + ": " +
                             refused);
    }
  }
  ~FileRights() { Restore(); }
  FileRights(const FileRights&) = delete;
  FileRights& operator=(const FileRights&) = delete;

  // The rights the database `db_path` is worked on with: those of the owner
  // of its folder, when this process is root, the thread works with root's
  // rights and the folder belongs to someone else; nothing (the thread's
  // own rights) otherwise.
  static std::unique_ptr<FileRights> ForDatabase(const std::string& db_path);
  // True, with `owner` set to the folder's owner and group, when
  // ForDatabase() takes rights for `db_path`.
  static bool WorksAsFolderOwner(const std::string& db_path, internal::Owner& owner);

 private:
  static constexpr uid_t kNoUid = internal::kNoUid;
  static constexpr gid_t kNoGid = internal::kNoGid;

  // The calling thread's supplementary groups; setgroups(2) straight from
  // the kernel acts on the calling thread alone (the C library's wrapper
  // changes every thread of the process).
  static bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
  }
  static std::vector<gid_t> ThreadGroups() {
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) != count) groups.clear();
    return groups;
  }

  // Takes the ids for the calling thread: "" when they were taken,
  // otherwise why not. setfsuid and setfsgid set no errno: a change the
  // kernel refused shows only as the id that stayed.
  static std::string Take(uid_t uid, gid_t gid) {
    if (!SetThreadGroups({})) {
      return std::string("the supplementary groups could not be dropped: ") + std::strerror(errno);
    }
    setfsgid(gid);
    const gid_t group = static_cast<gid_t>(setfsgid(kNoGid));
    if (group != gid) {
      return "the kernel kept the file-system group " + std::to_string(group) +
             " (taking another takes CAP_SETGID)";
    }
    setfsuid(uid);
    const uid_t user = static_cast<uid_t>(setfsuid(kNoUid));
    if (user != uid) {
      return "the kernel kept the file-system user " + std::to_string(user) +
             " (taking another takes CAP_SETUID)";
    }
    return std::string();
  }

  void Restore() {
    setfsuid(previous_uid_);
    setfsgid(previous_gid_);
    SetThreadGroups(previous_groups_);
  }

  uid_t previous_uid_;
  gid_t previous_gid_;
  std::vector<gid_t> previous_groups_;
};

}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_RIGHTS_H_

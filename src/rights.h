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
// Private to the library (not installed, not exported); implemented with
// the session, whose every connection is opened under it.
#ifndef ORVADEVICEDB_SRC_RIGHTS_H_
#define ORVADEVICEDB_SRC_RIGHTS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ORVALoginService {

class __attribute__((visibility("hidden"))) FileRights {
 public:
  // For its lifetime, the calling thread works with the rights of uid:gid
  // and no supplementary group. Raises soci::soci_error when the ids cannot
  // be taken (nothing has changed then). Destroy it on the same thread.
  FileRights(uid_t uid, gid_t gid);
  ~FileRights();
  FileRights(const FileRights&) = delete;
  FileRights& operator=(const FileRights&) = delete;

  // The rights the database `db_path` is worked on with: those of the owner
  // of its folder, when this process is root, the thread works with root's
  // rights and the folder belongs to someone else; nothing (the thread's
  // own rights) otherwise.
  static std::unique_ptr<FileRights> ForDatabase(const std::string& db_path);

 private:
  void Restore();

  uid_t previous_uid_;
  gid_t previous_gid_;
  std::vector<gid_t> previous_groups_;
};

}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_RIGHTS_H_

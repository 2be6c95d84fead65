#include "orvadevicedb/setup.h"

#include <fcntl.h>
#include <soci/soci-backend.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "orvadbquery/condition.h"
#include "orvadbquery/query.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/utils.h"
#include "orvasdk/orvasdk.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace ORVALoginService {
namespace {

constexpr const char kSchemaFile[] = LOGINSERVICE_SCHEMA_FILE;

constexpr const char* kCreationPragmas[] = {
    "PRAGMA page_size = 4096",
    "PRAGMA auto_vacuum = FULL",
    "PRAGMA journal_mode = WAL",
};

// Gives `path` to uid:gid without following a symbolic link planted there,
// and only when it is a regular file with no other name: a hard link to a
// file elsewhere is not given away. With `only_ours`, only a file that
// belongs to the caller is given.
//
// The link count of the opened file alone proves little: whoever controls
// the folder can remove a planted link between the open and the check. So
// the name is looked up again before and after the change; if it no longer
// names the same single-linked file afterwards, the change is undone.
//
// The file is reached through an O_PATH descriptor: closing one opened for
// reading would drop the POSIX locks that other connections of this process
// hold on the database, and let another process corrupt it.
void GiveFileTo(const std::string& path, uid_t uid, gid_t gid, bool only_ours) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  auto still_named = [&](const struct stat& opened) {
    struct stat named {};
    return lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino && named.st_nlink == 1;
  };
  struct stat opened {};
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
      (!only_ours || opened.st_uid == geteuid()) && still_named(opened) &&
      fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0 && !still_named(opened)) {
    (void)fchownat(fd, "", opened.st_uid, opened.st_gid, AT_EMPTY_PATH);
    (void)fchmod(fd, opened.st_mode & 07777);
  }
  close(fd);
}

// The owner of the folder that holds `path`, or -1.
uid_t FolderOwner(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// For its lifetime, the calling thread opens and creates files as uid:gid
// (setfsuid and setfsgid act on the calling thread alone, and take away the
// thread's power to override file permissions and owners); other threads
// and the process's ids are untouched.
class ActAsAccount {
 public:
  ActAsAccount(uid_t uid, gid_t gid)
      : previous_gid_(static_cast<gid_t>(setfsgid(gid))),
        previous_uid_(static_cast<uid_t>(setfsuid(uid))) {}
  ~ActAsAccount() {
    setfsuid(previous_uid_);
    setfsgid(previous_gid_);
  }
  ActAsAccount(const ActAsAccount&) = delete;
  ActAsAccount& operator=(const ActAsAccount&) = delete;

 private:
  gid_t previous_gid_;
  uid_t previous_uid_;
};

enum class Upgrade { kUpToDate, kUpgraded, kFailed };

// Reads the stored version and runs every handler above it, in order.
Upgrade RunVersionHandlers(const DBSetupHandler& handler) {
  std::int32_t current = 0;
  if (handler.DoesDBExist()) {
    current = handler.GetDBVersion();
    if (current == DBSetupHandler::kNewestDBVersion) return Upgrade::kUpToDate;
  }
  for (const internal::VersionHandlerEntry* entry = internal::version_handler_map;
       entry->handler != nullptr; ++entry) {
    if (entry->version <= current) continue;
    if (!entry->handler(handler.db_path())) {
      internal::LogError(__FILE__, __LINE__, "version handler %d failed, db upgrade abort",
                         static_cast<int>(entry->version));
      return Upgrade::kFailed;
    }
  }
  return Upgrade::kUpgraded;
}

}  // namespace

const std::int32_t DBSetupHandler::kNewestDBVersion = 1;

DBSetupHandler::DBSetupHandler(const std::string& user_name) : user_name_(user_name) {
  SetDBPath();
}

bool DBSetupHandler::SetDBPath() {
  std::string path;
  if (!GetDBPath(user_name_, path)) {
    internal::LogError(__FILE__, __LINE__, "Failed to get DB path");
    return false;
  }
  db_path_ = path;
  return true;
}

bool DBSetupHandler::DoesDBExist() const {
  struct stat st {};
  if (stat(db_path_.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

std::int32_t DBSetupHandler::GetDBVersion() const {
  int version = 0;
  soci::indicator indicator = soci::i_null;
  LSSession session(db_path_);
  {
    orvadbquery::SelectQuery query(session.query_session(), "config");
    query.Into("value", version, indicator);
    query.Where(orvadbquery::Condition::Equal("key", "version"));
    if (!query.Execute()) {
      internal::LogError(__FILE__, __LINE__, "check version failed");
    }
  }
  return indicator == soci::i_ok ? version : 0;
}

bool DBSetupHandler::SetupDB() {
  if (db_path_.empty()) return false;

  // Root setting up an account's database in the account's own folder does
  // the database work as the account: the files are the account's from the
  // start, and a link the account planted to a file of someone else's can be
  // neither opened (the query library takes only the account's own files
  // then) nor given away.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  const uid_t folder_owner = FolderOwner(db_path_);
  if (geteuid() == 0 && folder_owner != 0 && folder_owner != static_cast<uid_t>(-1)) {
    if (ORVAUserGetUGID(user_name_.c_str(), &uid, &gid) == -1) return false;
    if (uid == folder_owner) {
      // Files that a privileged setup left behind when it was interrupted
      // before it gave them away.
      GiveFileTo(db_path_, uid, gid, true);
      GiveFileTo(db_path_ + "-wal", uid, gid, true);
      GiveFileTo(db_path_ + "-shm", uid, gid, true);
      ActAsAccount as_account(uid, gid);
      return RunVersionHandlers(*this) != Upgrade::kFailed;
    }
  }

  const Upgrade upgrade = RunVersionHandlers(*this);
  if (upgrade == Upgrade::kFailed) return false;
  if (upgrade == Upgrade::kUpToDate) return true;

  if (uid == static_cast<uid_t>(-1) && ORVAUserGetUGID(user_name_.c_str(), &uid, &gid) == -1) {
    return false;
  }

  // SQLite's companions are normally gone once the last connection closed;
  // ones left by a privileged session that ended abnormally would otherwise
  // keep the account from writing to its own database.
  GiveFileTo(db_path_, uid, gid, false);
  GiveFileTo(db_path_ + "-wal", uid, gid, false);
  GiveFileTo(db_path_ + "-shm", uid, gid, false);
  return true;
}

namespace internal {

bool V1_CreateDatabase(const std::string& path) {
  LSSession session(path, LSSession::not_start_with_transaction_tag());
  for (const char* pragma : kCreationPragmas) {
    if (!session.query_session().RawQuery(pragma)) {
      LogError(__FILE__, __LINE__, "setup pragma failed");
      return false;
    }
  }

  session.RestartTransaction();
  if (!session.ExecuteSQLFile(kSchemaFile)) {
    session.should_commit_ = false;
    return false;
  }
  // Committed here rather than at the session's end, so that a commit that
  // fails is not reported as a database created.
  session.CommitTransaction();
  return !session.commit_failed();
}

const VersionHandlerEntry version_handler_map[2] = {
    {1, V1_CreateDatabase},
    {INT32_MAX, nullptr},
};

}  // namespace internal
}  // namespace ORVALoginService

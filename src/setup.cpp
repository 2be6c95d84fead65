#include "orvadevicedb/setup.h"

#include <fcntl.h>
#include <soci/soci-backend.h>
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
// file elsewhere is not given away.
//
// The file is reached through an O_PATH descriptor: closing one opened for
// reading would drop the POSIX locks that other connections of this process
// hold on the database, and let another process corrupt it.
void GiveFileTo(const std::string& path, uid_t uid, gid_t gid) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    (void)fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
  }
  close(fd);
}

// True when a privileged caller finds the database still its own inside a
// folder that belongs to someone else: a setup that was interrupted after
// the schema was committed and before the file was given to the account
// (the stored version alone cannot tell). The next setup finishes the job.
bool LeftWithPrivilegedCaller(const std::string& path) {
  const uid_t self = geteuid();
  if (self != 0) return false;
  struct stat file {};
  if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != self) {
    return false;
  }
  const std::string::size_type slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat parent {};
  return stat(folder.c_str(), &parent) == 0 && parent.st_uid != self;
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

  std::int32_t current = 0;
  if (DoesDBExist()) {
    const std::int32_t stored = GetDBVersion();
    if (stored == kNewestDBVersion && !LeftWithPrivilegedCaller(db_path_)) return true;
    current = stored;
  }

  for (const internal::VersionHandlerEntry* entry = internal::version_handler_map;
       entry->handler != nullptr; ++entry) {
    if (entry->version <= current) continue;
    if (!entry->handler(db_path_)) {
      internal::LogError(__FILE__, __LINE__, "version handler %d failed, db upgrade abort",
                         static_cast<int>(entry->version));
      return false;
    }
  }

  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (ORVAUserGetUGID(user_name_.c_str(), &uid, &gid) == -1) return false;

  // SQLite's companions are normally gone once the last connection closed;
  // ones left by a privileged session that ended abnormally would otherwise
  // keep the account from writing to its own database.
  GiveFileTo(db_path_, uid, gid);
  GiveFileTo(db_path_ + "-wal", uid, gid);
  GiveFileTo(db_path_ + "-shm", uid, gid);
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

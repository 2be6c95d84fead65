#include "orvadevicedb/setup.h"

#include <fcntl.h>
#include <soci/soci-backend.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "database_files.h"
#include "log.h"
#include "orvadbquery/condition.h"
#include "orvadbquery/query.h"
#include "orvadevicedb/lssession.h"
#include "orvadevicedb/utils.h"
#include "orvasdk/orvasdk.h"
#include "protocol.h"
#include "raise.h"
#include "rights.h"

#ifndef LOGINSERVICE_SCHEMA_FILE
#error "LOGINSERVICE_SCHEMA_FILE must name the schema script"
#endif

namespace ORVALoginService {
namespace {

constexpr const char kSchemaFile[] = LOGINSERVICE_SCHEMA_FILE;

// Puts back the owner, group and mode the file `fd` (an O_PATH descriptor)
// had: a change of owner clears the set-id bits, and fchmod refuses an
// O_PATH descriptor, so the mode goes through the descriptor's entry in
// /proc, which names the opened file itself.
void UndoGive(int fd, const struct stat& was) {
  if (fchownat(fd, "", was.st_uid, was.st_gid, AT_EMPTY_PATH) != 0) return;
  const std::string opened = "/proc/self/fd/" + std::to_string(fd);
  if (chmod(opened.c_str(), was.st_mode & 07777) != 0) {
    // The owner is back; the set-id bits, which only its owner can set
    // again, stay cleared.
  }
}

// Gives `path` to uid:gid without following a symbolic link planted there,
// and only when it is a regular file with no other name: a hard link to a
// file elsewhere is not given away.
//
// The link count of the opened file alone proves little: whoever controls
// the folder can remove a planted link between the open and the check. So
// the name is looked up again before and after the change; if it no longer
// names the same single-linked file afterwards, the change is undone.
//
// The file is reached through an O_PATH descriptor: closing one opened for
// reading would drop the POSIX locks that other connections of this process
// hold on the database, and let another process corrupt it.
//
// Empty when the file is not there or was given (or needs no giving);
// otherwise why it was not: the change failed, or was undone.
std::string GiveFileTo(const std::string& path, uid_t uid, gid_t gid) {
  int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  auto still_named = [&](const struct stat& opened) {
    struct stat named {};
    return lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino && named.st_nlink == 1;
  };
  struct stat opened {};
  const int stat_error = fstat(fd, &opened) == 0 ? 0 : errno;
  std::string why;
  if (stat_error != 0) {
    why = std::strerror(stat_error);
  } else if (S_ISLNK(opened.st_mode)) {
    why = "it is a symbolic link";
  } else if (!S_ISREG(opened.st_mode)) {
    // The session's own checks name it too.
    why = "it is not a regular file";
  } else if (opened.st_uid == uid && opened.st_gid == gid) {
    // Given already.
  } else if (!still_named(opened)) {
    why = "it has another name too, or was replaced";
  } else if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
    why = std::strerror(errno);
  } else if (!still_named(opened)) {
    UndoGive(fd, opened);
    why = "it got another name or was replaced while it was given; the change was undone";
  }
  close(fd);
  return why;
}

using internal::FolderOwner;
using internal::kNoGid;
using internal::kNoUid;
using internal::Owner;

// The database file and the companions SQLite keeps beside it.
std::vector<std::string> DatabaseFiles(const std::string& db_path) {
  return {db_path, db_path + "-wal", db_path + "-shm"};
}

// Gives the database and its companions to uid:gid (see GiveFileTo); false
// with a line naming the first file that was not given.
bool GiveDatabaseTo(const std::string& db_path, uid_t uid, gid_t gid) {
  bool all = true;
  for (const std::string& file : DatabaseFiles(db_path)) {
    const std::string why = GiveFileTo(file, uid, gid);
    if (why.empty() || !all) continue;
    all = false;
    ORVA_LOG_ERROR("could not give %s to uid %u: %s", file.c_str(), static_cast<unsigned>(uid),
                   why.c_str());
  }
  return all;
}

// True when a file of the database that is there belongs to root.
bool AnyFileOfRoot(const std::string& db_path) {
  for (const std::string& file : DatabaseFiles(db_path)) {
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0 && st.st_uid == 0) return true;
  }
  return false;
}

// In the account's folder root never gives a file away: one of root's found
// there may be anything of root's that the account moved in (a rename within
// the file system keeps its owner), and handing it over would give the
// account that file and its content. True, with a line naming the first
// such file and what to do, when one of the database's files belongs to
// root.
bool RefuseFilesOfRoot(const std::string& db_path) {
  for (const std::string& file : DatabaseFiles(db_path)) {
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0 || st.st_uid != 0) continue;
    ORVA_LOG_ERROR(
        "%s belongs to root: setup gives the account only the files it makes itself; move it "
        "away (or, if it is the account's database, give it to the account) and run setup again",
        file.c_str());
    return true;
  }
  return false;
}

// True when none of the database's files that exist belongs to anyone but
// `uid`.
bool OnlyFilesOf(const std::string& db_path, uid_t uid) {
  for (const std::string& file : DatabaseFiles(db_path)) {
    struct stat st {};
    if (lstat(file.c_str(), &st) == 0) {
      if (st.st_uid != uid) return false;
    } else if (errno != ENOENT) {
      return false;
    }
  }
  return true;
}

// True when SQLite finds something named `name` to read from: a table or a
// view, its name compared as SQLite compares names (ASCII letters without
// regard to case; `name` holds no LIKE wildcard).
bool FindsTable(orvadbquery::Session& session, const std::string& name) {
  std::string found;
  soci::indicator indicator = soci::i_null;
  orvadbquery::SelectQuery query(session, "sqlite_master");
  query.Into("name", found, indicator);
  query.Where(orvadbquery::Condition::ConditionFactory("type", "!=", "index"));
  query.Where(orvadbquery::Condition::ConditionFactory("type", "!=", "trigger"));
  query.Where(orvadbquery::Condition::ConditionFactory("name", "LIKE", name));
  return query.Execute();
}

// The value of the version row in the table config, which exists.
std::int32_t ReadVersionRow(orvadbquery::Session& session) {
  // Read at 64 bits and then held to the 32-bit range: a stored value beyond
  // it must not wrap around into a small version (4294967297 into 1, the
  // largest 64-bit value into -1) and have the creation handler overwrite a
  // newer database's version with 1.
  long long version = 0;
  soci::indicator indicator = soci::i_null;
  {
    orvadbquery::SelectQuery query(session, "config");
    query.Into("value", version, indicator);
    query.Where(orvadbquery::Condition::Equal("key", "version"));
    // False: there is no version row (a read that fails raises).
    if (!query.Execute()) {
      ORVA_LOG_ERROR("check version failed: no version row");
      return 0;
    }
  }
  if (indicator != soci::i_ok) {
    ORVA_LOG_ERROR("check version failed: the version is NULL");
    return 0;
  }
  return static_cast<std::int32_t>(std::clamp<long long>(version, INT32_MIN, INT32_MAX));
}

// The version stored in the database of `session`.
std::int32_t ReadVersion(orvadbquery::Session& session) {
  // A database whose creation was abandoned holds no table at all; it reads
  // as version 0 (and gets created again) rather than as a failed read. A
  // table (or view) SQLite finds under another case is read, never taken
  // for a missing one: a newer version stays as it is.
  if (!FindsTable(session, "config")) {
    ORVA_LOG_ERROR("check version failed: no such table: config");
    return 0;
  }
  return ReadVersionRow(session);
}

// The first row of `pragma` (one that answers in one text column), read on
// the session's connection; false with SQLite's message in `text` when it
// failed.
bool PragmaText(orvadbquery::Session& session, const std::string& pragma, std::string& text) {
  soci::indicator indicator = soci::i_null;
  try {
    session.soci_session() << pragma, soci::into(text, indicator);
  } catch (const soci::soci_error& error) {
    text = error.get_error_message();
    return false;
  }
  if (indicator != soci::i_ok) text.clear();
  return true;
}

// True when the database of `session` has no page yet: a file that is
// absent or empty, which the creation makes from nothing.
bool HasNoPage(orvadbquery::Session& session, bool& none) {
  std::string count;
  if (!PragmaText(session, "PRAGMA page_count", count)) {
    ORVA_LOG_ERROR("setup pragma failed: %s", count.c_str());
    return false;
  }
  none = count == "0";
  return true;
}

// True when SQLite's quick check finds the file at `path` sound. Logs the
// refusal, with its first finding and the way out, otherwise: the creation
// never builds on a damaged file.
bool PassesQuickCheck(orvadbquery::Session& session, const std::string& path) {
  std::string finding;
  if (PragmaText(session, "PRAGMA quick_check(1)", finding) && finding == "ok") return true;
  constexpr const char kMain[] = "*** in database main ***\n";
  if (finding.compare(0, sizeof kMain - 1, kMain) == 0) finding.erase(0, sizeof kMain - 1);
  ORVA_LOG_ERROR(
      "refusing to set up %s over what it holds, which fails SQLite's quick check: %s; run "
      "`orvadevicedb check` on the account, and restore the database from a backup or save what "
      "can be read of it with `orvadevicedb recover`",
      path.c_str(), finding.c_str());
  return false;
}

// Runs one creation pragma; false with its line when it failed.
bool RunCreationPragma(LSSession& session, const char* pragma) {
  if (session.query_session().RawQuery(pragma)) return true;
  ORVA_LOG_ERROR("setup pragma failed: %s",
                 session.explain(session.query_session().error_message()).c_str());
  return false;
}

// Creates version 1 in the database of `session`, at `path`: see
// V1_CreateDatabase.
bool CreateVersion1(LSSession& session, const std::string& path) {
  constexpr std::int32_t kCreatedVersion = 1;
  // A file that has pages already (the account's tables, a creation that
  // failed) is changed by nothing but the one transaction below, so that a
  // failure leaves it byte for byte as it was: the page size no longer
  // changes there, the change to full auto-vacuum is made inside the
  // transaction, and WAL mode, which no transaction can hold, is entered
  // only once the transaction is committed. Nothing is built on a file that
  // fails the quick check. A file with no page is new: the page size and
  // auto-vacuum must be set before its first page is written, and WAL mode
  // with them, as nothing of anyone's can be lost there.
  bool is_new = false;
  if (!HasNoPage(session.query_session(), is_new)) return false;
  const char* const auto_vacuum = protocol::kCreationPragmas[1];
  const char* const journal_mode = protocol::kCreationPragmas[2];
  if (is_new) {
    for (const char* pragma : protocol::kCreationPragmas) {
      if (!RunCreationPragma(session, pragma)) return false;
    }
  } else if (!PassesQuickCheck(session.query_session(), path)) {
    return false;
  }

  session.RestartTransaction();
  // Nothing is committed until the script's version reads back: a file can
  // take the version row and still not give it (a damaged index, a
  // `config` of the account's without a key whose older row comes first),
  // and would read as version 0 at every later setup.
  session.should_commit_ = false;
  if (!is_new && !RunCreationPragma(session, auto_vacuum)) return false;
  if (!session.ExecuteSQLFile(kSchemaFile)) return false;
  // The script has written its version into config (a script without that
  // table raises here).
  const std::int32_t written = ReadVersionRow(session.query_session());
  if (written != kCreatedVersion) {
    ORVA_LOG_ERROR("version %d read back after the script ran", static_cast<int>(written));
    return false;
  }
  // Committed here rather than at the session's end, so that a commit that
  // fails is not reported as a database created.
  session.should_commit_ = true;
  session.CommitTransaction();
  if (session.commit_failed()) return false;
  return is_new || RunCreationPragma(session, journal_mode);
}

enum class Upgrade { kUpToDate, kUpgraded, kFailed };

// The stored version; 0 when there is no usable file.
std::int32_t StoredVersion(const DBSetupHandler& handler) {
  return handler.DoesDBExist() ? handler.GetDBVersion() : 0;
}

// Runs every handler above the stored version `current`, in order.
Upgrade RunVersionHandlers(const DBSetupHandler& handler, std::int32_t current) {
  if (current == DBSetupHandler::kNewestDBVersion) return Upgrade::kUpToDate;
  for (const internal::VersionHandlerEntry* entry = internal::version_handler_map;
       entry->handler != nullptr; ++entry) {
    if (entry->version <= current) continue;
    if (!entry->handler(handler.db_path())) {
      ORVA_LOG_ERROR("version handler %d failed, db upgrade abort",
                     static_cast<int>(entry->version));
      return Upgrade::kFailed;
    }
  }
  return Upgrade::kUpgraded;
}

// The setup done with the caller's own rights; a database that had to be
// created or upgraded is then given to the account.
//
// Only root can write in a folder of root's: a database of root's there is
// root's own, left by a setup that created the files and then failed to give
// them away (the lookup of the ids failed, or it was killed), and is handed
// over at the next setup, so that true always means the account can use its
// database. (In the account's own folder nothing of root's is ever given:
// SetupInAccountFolder.)
bool SetupAsCaller(const DBSetupHandler& handler, const std::string& user_name) {
  const Upgrade upgrade = RunVersionHandlers(handler, StoredVersion(handler));
  if (upgrade == Upgrade::kFailed) return false;
  const bool privileged = geteuid() == 0;
  if (upgrade == Upgrade::kUpToDate && !(privileged && AnyFileOfRoot(handler.db_path()))) {
    return true;
  }
  Owner account;
  if (ORVAUserGetUGID(user_name.c_str(), &account.uid, &account.gid) == -1) return false;
  // SQLite's companions stay between sessions; ones this setup (or an
  // earlier privileged session) made would otherwise keep the account from
  // writing to its own database. Only root can give files away: for anyone
  // else a change of owner that fails changes nothing of the result.
  const bool given = GiveDatabaseTo(handler.db_path(), account.uid, account.gid);
  return given || !privileged;
}

// Root, in a folder of another owner: the database work is done as that
// owner when it is the account, so that the files are the account's from the
// start and nothing is ever given away, and a link the account planted to a
// file of someone else's cannot be opened (the query library takes only the
// acting account's own files then). A file of root's there is refused
// (RefuseFilesOfRoot). An up-to-date database needs no ids: its version is
// read as the folder's owner.
bool SetupInAccountFolder(const DBSetupHandler& handler, const std::string& user_name,
                          const Owner& folder) {
  if (RefuseFilesOfRoot(handler.db_path())) return false;
  std::optional<std::int32_t> read;
  if (OnlyFilesOf(handler.db_path(), folder.uid)) {
    FileRights as_owner(folder.uid, folder.gid);
    read = StoredVersion(handler);
    if (*read == DBSetupHandler::kNewestDBVersion) return true;
  }
  uid_t uid = kNoUid;
  gid_t gid = kNoGid;
  if (ORVAUserGetUGID(user_name.c_str(), &uid, &gid) == -1) return false;
  if (uid != folder.uid) {
    // The folder belongs to a third account: whatever it holds is that
    // account's to plant, and handing it to this one would give away a file
    // of someone else's.
    ORVA_LOG_ERROR("preference folder belongs to uid %u, not to the account (uid %u)",
                   static_cast<unsigned>(folder.uid), static_cast<unsigned>(uid));
    return false;
  }
  FileRights as_account(uid, gid);
  return RunVersionHandlers(handler, read ? *read : StoredVersion(handler)) != Upgrade::kFailed;
}

}  // namespace

const std::int32_t DBSetupHandler::kNewestDBVersion = 1;

DBSetupHandler::DBSetupHandler(const std::string& user_name) : user_name_(user_name) {
  (void)SetDBPath();  // a failure is logged, and the path stays empty
}

bool DBSetupHandler::SetDBPath() {
  std::string path;
  if (!GetDBPath(user_name_, path)) {
    ORVA_LOG_ERROR("Failed to get DB path");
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
  if (db_path_.empty()) {
    throw soci::soci_error(
        "Cannot open a database with an empty path: the platform named no preference folder for "
        "the account when the path was resolved (its line \"Failed to get preference folder\" "
        "is in the log, with the cause); SetDBPath() looks the folder up again");
  }
  // Read in a read transaction rather than an exclusive one: SQLite starts
  // every write transaction by correcting a database size that the header
  // states wrongly, and its commit then stamps the change counter and its
  // own version into the header, so a mere look would change a file that
  // the setup may go on to refuse.
  return internal::OnSession(
      db_path_,
      [](LSSession& session) {
        orvadbquery::Session& query_session = session.query_session();
        if (!query_session.RawQuery("BEGIN")) {
          throw soci::soci_error("Cannot begin a transaction: " +
                                 session.explain(query_session.error_message()));
        }
        const std::int32_t version = ReadVersion(query_session);
        query_session.RawQuery("COMMIT");
        return version;
      },
      LSSession::not_start_with_transaction_tag());
}

bool DBSetupHandler::SetupDB() {
  if (db_path_.empty()) return false;
  return internal::Raising(std::string(), [this] {
    const Owner folder = FolderOwner(db_path_);
    if (geteuid() == 0 && folder.uid != 0 && folder.uid != kNoUid) {
      return SetupInAccountFolder(*this, user_name_, folder);
    }
    return SetupAsCaller(*this, user_name_);
  });
}

namespace internal {

bool V1_CreateDatabase(const std::string& path) {
  return internal::OnSession(
      path, [&](LSSession& session) { return CreateVersion1(session, path); },
      LSSession::not_start_with_transaction_tag());
}

const VersionHandlerEntry version_handler_map[2] = {
    {1, V1_CreateDatabase},
    {INT32_MAX, nullptr},
};

}  // namespace internal
}  // namespace ORVALoginService

#include "orvadevicedb/lssession.h"

#include <fcntl.h>
#include <soci/soci-backend.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"
#include "orvadbquery/query.h"
#include "orvadbquery/split.h"
#include "orvadevicedb/utils.h"
#include "protocol.h"
#include "raise.h"
#include "rights.h"

namespace ORVALoginService {
namespace {

// What the library promises about the files it opens, checked here whatever
// query library is linked: the database and its companions (the WAL, its
// index, and the rollback journal a new database has until it is in WAL
// mode) are never reached through a symbolic link, are regular files when
// they exist, and have no second name (a hard link to a file elsewhere, perhaps someone
// else's). An empty path would be a private temporary database whose
// changes vanish.
//
// This is a look before the open, so a file swapped in between the look and
// the open is not seen here: the query library's own open closes that race
// (the stand-in opens with O_NOFOLLOW through a VFS that checks each file
// again right after it is opened, and only takes files of the acting
// account).
void CheckDatabaseFiles(const std::string& db_path) {
  if (db_path.empty()) throw soci::soci_error("Cannot open a database with an empty path");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = db_path + suffix;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) continue;  // SQLite creates it
    const char* reason = nullptr;
    if (S_ISLNK(st.st_mode)) {
      reason = "is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
      reason = "is not a regular file";
    } else if (st.st_nlink > 1) {
      reason = "has more than one hard link";
    }
    if (reason != nullptr) {
      throw soci::soci_error(
          "Cannot open database \"" + db_path + "\": " +
          (suffix[0] == '\0' ? std::string("it ") : std::string("its ") + suffix + " file ") +
          reason);
    }
  }
}

// A connection to `db_path`, once the files passed the library's own
// checks.
std::unique_ptr<orvadbquery::Session> OpenChecked(const std::string& db_path) {
  return internal::Raising(std::string(), [&] {
    CheckDatabaseFiles(db_path);
    return orvadbquery::Session::SQLite("\"" + db_path + "\"");
  });
}

// Begins an exclusive transaction on `session`; a failure is raised with
// `first_cause` (raise.h).
std::shared_ptr<orvadbquery::ExclusiveTransaction> BeginExclusive(orvadbquery::Session& session,
                                                                  const std::string& first_cause) {
  return internal::Raising(
      first_cause, [&] { return std::make_shared<orvadbquery::ExclusiveTransaction>(session); });
}

enum class ReadResult { kOk, kCannotOpen, kCannotRead };

// Reads the file at `path` whole, as bytes. Something that is not a regular
// file (a folder, a FIFO, a device) cannot be read as a script; O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer. On failure `reason`
// says why.
ReadResult ReadWholeFile(const std::string& path, std::string& content, std::string& reason) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    reason = std::strerror(errno);
    return ReadResult::kCannotOpen;
  }
  struct stat st {};
  ReadResult result = ReadResult::kOk;
  if (fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    result = ReadResult::kCannotRead;
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    result = ReadResult::kCannotRead;
  } else {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        content.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        reason = std::strerror(errno);
        result = ReadResult::kCannotRead;
        break;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace

// --- FileRights ---

std::unique_ptr<FileRights> FileRights::ForDatabase(const std::string& db_path) {
  // setfsuid with an id that names nobody changes nothing and returns the
  // current one.
  if (geteuid() != 0 || setfsuid(static_cast<uid_t>(-1)) != 0) return nullptr;
  const std::string::size_type slash = db_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : db_path.substr(0, slash + 1);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return nullptr;
  return std::make_unique<FileRights>(st.st_uid, st.st_gid);
}

// --- LSSession ---

LSSession::LSSession(const std::string& db_path) : LSSession(db_path, true) {}

LSSession::LSSession(const std::string& db_path, not_start_with_transaction_tag)
    : LSSession(db_path, false) {}

LSSession::LSSession(const std::string& db_path, bool begin_transaction)
    : should_commit_(true),
      rights_(FileRights::ForDatabase(db_path)),
      query_session_(OpenChecked(db_path)),
      commit_failed_(false) {
  InitPragma();
  if (!begin_transaction) return;
  transaction_ = BeginExclusive(query_session(), pragma_failure_);
}

LSSession::~LSSession() {
  try {
    LSSession::CommitTransaction();
  } catch (...) {
    // Nothing may leave a destructor; the transaction is rolled back below.
  }
  transaction_.reset();
  query_session_.reset();
  rights_.reset();
}

void LSSession::CommitTransaction() {
  if (!should_commit_ || transaction_ == nullptr) return;
  if (!transaction_->Commit()) {
    // The failed transaction is rolled back and let go, so that the end of
    // the session neither retries nor reports it a second time.
    transaction_.reset();
    commit_failed_ = true;
    ORVA_LOG_ERROR(
        "Failed to commit transaction: %s",
        internal::WithFirstCause(query_session().error_message(), pragma_failure_).c_str());
  }
}

void LSSession::ResetTransaction() {
  transaction_.reset();
  transaction_ = BeginExclusive(query_session(), pragma_failure_);
}

void LSSession::RestartTransaction() {
  CommitTransaction();
  ResetTransaction();
  should_commit_ = true;
}

void LSSession::InitPragma() {
  for (const char* pragma : protocol::kConnectionPragmas) {
    if (!query_session().RawQuery(pragma)) {
      pragma_failure_ = query_session().error_message();
      ORVA_LOG_ERROR("Failed to setup pragmas: %s", pragma_failure_.c_str());
      return;
    }
  }
}

bool LSSession::ExecuteSQLFile(const std::string& path) {
  std::string content;
  std::string reason;
  switch (ReadWholeFile(path, content, reason)) {
    case ReadResult::kCannotOpen:
      ORVA_LOG_ERROR("failed to open SQL file %s: %s", path.c_str(), reason.c_str());
      return false;
    case ReadResult::kCannotRead:
      ORVA_LOG_ERROR("failed to read statements from %s: %s", path.c_str(), reason.c_str());
      return false;
    case ReadResult::kOk:
      break;
  }

  // A failing statement does not stop the run, as long as the transaction
  // it ran in still holds: that transaction is then abandoned as a whole by
  // the caller. Once SQLite has ended it by itself (a conflict resolved with
  // ROLLBACK, RAISE(ROLLBACK), a full disk, an I/O error), every later
  // statement would take effect on its own, so the run stops there.
  const bool in_transaction = query_session().InTransaction();
  bool result = true;
  int number = 0;
  for (const std::string& piece : orvadbquery::SplitString(content, ';')) {
    const std::string statement = Trim(piece);
    if (statement.empty()) continue;
    ++number;
    if (query_session().RawQuery(statement)) continue;
    result = false;
    if (in_transaction && !query_session().InTransaction()) {
      ORVA_LOG_ERROR("statement %d of %s failed and ended the transaction, run stopped: %s", number,
                     path.c_str(), query_session().error_message().c_str());
      break;
    }
    ORVA_LOG_ERROR("statement %d of %s failed: %s", number, path.c_str(),
                   query_session().error_message().c_str());
  }
  return result;
}

}  // namespace ORVALoginService

#include "orvadevicedb/lssession.h"

#include <fcntl.h>
#include <soci/soci-backend.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "database_files.h"
#include "guard/open.h"
#include "guard/schema_guard.h"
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
// the open is not seen here: the guarded VFS closes that race (it opens
// with O_NOFOLLOW and checks each file again right after it is opened, and
// only takes files of the acting account; src/guard/vfs.h).
void CheckDatabaseFiles(const std::string& db_path) {
  if (db_path.empty()) throw soci::soci_error("Cannot open a database with an empty path");
  std::vector<const char*> suffixes = {""};
  for (const internal::Companion& companion : internal::kCompanions) {
    suffixes.push_back(companion.suffix);
  }
  for (const char* suffix : suffixes) {
    const std::string file = db_path + suffix;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) continue;  // SQLite creates it
    const char* reason = internal::UnacceptableFile(st);
    if (reason != nullptr) {
      throw soci::soci_error(
          "Cannot open database \"" + db_path + "\": " +
          (suffix[0] == '\0' ? std::string("it ") : std::string("its ") + suffix + " file ") +
          reason);
    }
  }
}

// A connection to `db_path` under its guard, once the files passed the
// library's own checks.
internal::GuardedSession OpenChecked(const std::string& db_path) {
  return internal::Raising(std::string(), [&] {
    CheckDatabaseFiles(db_path);
    return internal::OpenSession(db_path);
  });
}

// Begins an exclusive transaction on the session's connection; a failure is
// raised with the guard's cause and `first_cause` (raise.h).
std::shared_ptr<orvadbquery::ExclusiveTransaction> BeginExclusive(LSSession& session,
                                                                  const std::string& first_cause) {
  try {
    return std::make_shared<orvadbquery::ExclusiveTransaction>(session.query_session());
  } catch (const soci::soci_error& error) {
    internal::Raise(session.explain(error.what()), first_cause);
  }
}

// SQLite's messages for a failure that a limit of the system can cause: no
// free descriptor ("unable to open database file", or a file opened
// read-only instead, "attempt to write a readonly database"), the file size
// limit ("disk I/O error"), a full file system.
bool MayComeFromALimit(const std::string& message) {
  for (const char* text : {"unable to open database file", "disk I/O error",
                           "attempt to write a readonly database", "database or disk is full"}) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// True when `message` names a limit, or the system's error, already (the
// query library's cause).
bool NamesALimit(const std::string& message) {
  if (message.find("system error ") != std::string::npos) return true;
  for (int error : {EMFILE, ENFILE, EFBIG, ENOSPC, EDQUOT, ENOMEM}) {
    if (message.find(std::strerror(error)) != std::string::npos) return true;
  }
  return false;
}

// The limit the process meets now for the database `db_path`, as " (TEXT:
// what)", or "": no descriptor free, a file of the database at the file
// size limit (less than the largest page and its WAL frame header below
// it), no block free in its folder's file system. What the library sees
// itself, whatever the query library tells. With no path (a session that
// keeps none: its layout is part of the ABI), a file size limit is named as
// the process has it.
std::string LimitMetNow(const std::string& db_path) {
  const int probe = open("/", O_PATH | O_CLOEXEC);
  if (probe < 0 && (errno == EMFILE || errno == ENFILE)) {
    const int error = errno;
    struct rlimit files {};
    getrlimit(RLIMIT_NOFILE, &files);
    return std::string(" (") + std::strerror(error) +
           ": no file descriptor is free; RLIMIT_NOFILE is " + std::to_string(files.rlim_cur) + ")";
  }
  if (probe >= 0) close(probe);
  struct rlimit size {};
  constexpr off_t kLargestWrite = 65536 + 24;
  if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY) {
    if (db_path.empty()) {
      return " (the process has a file size limit: RLIMIT_FSIZE is " +
             std::to_string(size.rlim_cur) + " bytes)";
    }
    std::vector<const char*> written = {""};
    for (const internal::Companion& companion : internal::kCompanions) {
      if (companion.holds_changes) written.push_back(companion.suffix);
    }
    for (const char* suffix : written) {
      const std::string file = db_path + suffix;
      struct stat st {};
      if (stat(file.c_str(), &st) == 0 &&
          static_cast<rlim_t>(st.st_size + kLargestWrite) > size.rlim_cur) {
        return std::string(" (") + std::strerror(EFBIG) + ": the file size limit RLIMIT_FSIZE is " +
               std::to_string(size.rlim_cur) + " bytes, and " + file + " has " +
               std::to_string(st.st_size) + ")";
      }
    }
  }
  if (db_path.empty()) return "";
  return internal::NoFreeBlock(db_path);
}

// `message` with the limit that caused it, when it may come from one and
// does not name it yet.
std::string WithLimit(const std::string& message, const std::string& db_path) {
  if (!MayComeFromALimit(message) || NamesALimit(message)) return message;
  return message + LimitMetNow(db_path);
}

// Runs `open`; an error it raises that a limit caused is raised again with
// the limit named.
template <typename Open>
auto NamingLimits(const std::string& db_path, Open open) -> decltype(open()) {
  try {
    return open();
  } catch (const soci::soci_error& error) {
    const std::string message = error.what();
    const std::string named = WithLimit(message, db_path);
    if (named == message) throw;
    throw soci::soci_error(named);
  }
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
  internal::Owner owner;
  if (!WorksAsFolderOwner(db_path, owner)) return nullptr;
  return std::make_unique<FileRights>(owner.uid, owner.gid);
}

bool FileRights::WorksAsFolderOwner(const std::string& db_path, internal::Owner& owner) {
  if (geteuid() != 0 || setfsuid(internal::kNoUid) != 0) return false;
  owner = internal::FolderOwner(db_path);
  return owner.uid != 0 && owner.uid != internal::kNoUid;
}

// --- ProcessTurn ---

// One connection of this process on a database file at a time, whatever
// the thread. Every connection holds the file from its first read to its
// close (exclusive locking mode); the locks that exclude other processes
// are the process's own (POSIX locks), and SQLite's bookkeeping of them
// among the connections of one process is not meant for connections that
// take SHARED and EXCLUSIVE together: under many processes of many threads
// each, records were lost and the file damaged. Threads of one process
// therefore take turns here first, and only one of them meets the other
// processes at the file's lock. The wait is counted in the lock wait.
class ProcessTurn {
 public:
  explicit ProcessTurn(const std::string& db_path) : turn_(TurnOf(db_path)) {
    std::unique_lock<std::mutex> lock(turn_->mutex);
    if (!turn_->free.wait_for(lock, std::chrono::seconds(internal::kBusyTimeoutSeconds),
                              [this] { return !turn_->taken; })) {
      throw soci::soci_error("Cannot open database \"" + db_path +
                             "\": database is locked (another connection of this process held "
                             "the database for the whole lock wait of " +
                             std::to_string(internal::kBusyTimeoutSeconds) + " seconds)");
    }
    turn_->taken = true;
  }
  ~ProcessTurn() {
    {
      std::lock_guard<std::mutex> lock(turn_->mutex);
      turn_->taken = false;
    }
    turn_->free.notify_one();
  }
  ProcessTurn(const ProcessTurn&) = delete;
  ProcessTurn& operator=(const ProcessTurn&) = delete;

 private:
  // Taken by one connection at a time; given back by whichever thread
  // ends the session.
  struct Turn {
    std::mutex mutex;
    std::condition_variable free;
    bool taken = false;
  };

  // One turn a database path, made on first use and kept for the process's
  // life (a handful of databases a service).
  static Turn* TurnOf(const std::string& db_path) {
    static std::mutex guard;
    static auto* const turns = new std::map<std::string, std::unique_ptr<Turn>>();
    std::lock_guard<std::mutex> lock(guard);
    std::unique_ptr<Turn>& turn = (*turns)[db_path];
    if (turn == nullptr) turn = std::make_unique<Turn>();
    return turn.get();
  }

  Turn* const turn_;
};

// --- LSSession ---

LSSession::LSSession(const std::string& db_path) : LSSession(db_path, true) {}

LSSession::LSSession(const std::string& db_path, not_start_with_transaction_tag)
    : LSSession(db_path, false) {}

LSSession::LSSession(const std::string& db_path, bool begin_transaction)
    : should_commit_(true),
      turn_(std::make_unique<ProcessTurn>(db_path)),
      rights_(FileRights::ForDatabase(db_path)),
      commit_failed_(false) {
  internal::GuardedSession opened = NamingLimits(db_path, [&] { return OpenChecked(db_path); });
  guard_ = std::move(opened.guard);
  query_session_ = std::move(opened.session);
  orvadbquery::Session& session = query_session();
  if (!session.RawQuery(protocol::kExclusiveLocking)) {
    throw soci::soci_error(
        "Cannot open database \"" + db_path +
        "\": the exclusive locking mode failed: " + explain(session.error_message()));
  }
  InitPragma();
  internal::CheckBeforeUse(
      internal::Handle(session), db_path,
      [&](int code, const std::string& message) { return guard_->Explain(code, message); });
  if (!begin_transaction) return;
  transaction_ = NamingLimits(db_path, [&] { return BeginExclusive(*this, pragma_failure_); });
}

LSSession::~LSSession() {
  try {
    LSSession::CommitTransaction();
  } catch (...) {
    // Nothing may leave a destructor; the transaction is rolled back below.
  }
  transaction_.reset();
  query_session_.reset();
  guard_.reset();
  rights_.reset();
  turn_.reset();
}

void LSSession::CommitTransaction() {
  if (!should_commit_ || transaction_ == nullptr) return;
  if (!transaction_->Commit()) {
    // Explained before the rollback below, which leaves SQLite's codes of
    // its own on the connection.
    const std::string failure = explain(query_session().error_message());
    // The failed transaction is rolled back and let go, so that the end of
    // the session neither retries nor reports it a second time.
    transaction_.reset();
    commit_failed_ = true;
    ORVA_LOG_ERROR(
        "Failed to commit transaction: %s",
        WithLimit(internal::WithFirstCause(failure, pragma_failure_), std::string()).c_str());
  }
}

void LSSession::ResetTransaction() {
  transaction_.reset();
  transaction_ = BeginExclusive(*this, pragma_failure_);
}

void LSSession::RestartTransaction() {
  CommitTransaction();
  ResetTransaction();
  should_commit_ = true;
}

std::string LSSession::explain(const std::string& message) {
  return guard_->Explain(query_session().error_code(), message);
}

void LSSession::InitPragma() {
  for (const char* pragma : protocol::kConnectionPragmas) {
    if (!query_session().RawQuery(pragma)) {
      pragma_failure_ = WithLimit(explain(query_session().error_message()), std::string());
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
                     path.c_str(), explain(query_session().error_message()).c_str());
      break;
    }
    ORVA_LOG_ERROR("statement %d of %s failed: %s", number, path.c_str(),
                   explain(query_session().error_message()).c_str());
  }
  return result;
}

}  // namespace ORVALoginService

#include "guard/connection_guard.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "database_files.h"
#include "guard/vfs.h"

namespace ORVALoginService {
namespace internal {
namespace {

// How many of SQLite's virtual machine steps go between two looks at a
// statement's deadline (a few microseconds' work).
constexpr int kProgressSteps = 1000;

// A statement's deadline is a count of SQLite's virtual machine steps, not a
// time: the steps are SQLite's own work on the statement, and nothing else
// moves the count. Not the caller's time between rows (the library's
// conversion of each row, a caller that sleeps), not lock waits, not the
// time the process was not running (a busy machine, a CPU quota); a
// statement that passes on an idle machine passes on a busy one. It costs
// no clock read either.
//
// Calibrated to the same bound as the lock wait's seconds on the machine
// the library was built on (an x86-64 server core, idle, one thread):
// SQLite's cheapest loop, a cross join counted by count(*), does 238
// million steps a second of the thread's processor time; a recursive CTE
// that adds numbers 142 million, one that builds strings 105 million. At
// 240 million steps a second of work, a looping statement is stopped after
// some 10 s (the cheapest loop) to 23 s (the string-building one) of its
// own processor time. A list of 1,000,000 records takes 7 million steps,
// SQLite's integrity check of them 15 million.
//
// One step of SQLite's can take longer than most (a b-tree's integrity
// check, a sort, a string function): what it works on is bounded by the
// largest value (kLargestValueBytes) and by the file.
constexpr std::int64_t kStepsPerWorkSecond = 240'000'000;

// For a failure that a system call may have caused (a file that could not
// be opened, read or written, a full disk, a file opened read-only): " (the
// extended result code N, system error E: TEXT)", as SQLite keeps them for
// the connection; empty when SQLite kept no system error.
std::string SystemCause(sqlite3* db, int code) {
  const int primary = code & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR && primary != SQLITE_FULL &&
      primary != SQLITE_READONLY) {
    return "";
  }
  int error = sqlite3_system_errno(db);
  // SQLite keeps the connection's system error only for a failure inside a
  // statement's run; one of the commit (a write of the -wal that passed the
  // file size limit, say) stays with the file that failed.
  if (error == 0) {
    sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
  }
  sqlite3_file* journal = nullptr;
  if (error == 0 &&
      sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK &&
      journal != nullptr && journal->pMethods != nullptr) {
    journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &error);
  }
  if (error == 0 && primary == SQLITE_FULL) {
    // SQLite keeps no system error for a write that found the file system
    // full (ENOSPC), and says "full" for a database at its page limit too.
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && file[0] != '\0') {
      std::string full = NoFreeBlock(file);
      if (!full.empty()) return full;
    }
  }
  if (error == 0) return "";
  return " (extended result code " + std::to_string(sqlite3_extended_errcode(db)) +
         ", system error " + std::to_string(error) + ": " + std::strerror(error) + ")";
}

}  // namespace

ConnectionGuard::ConnectionGuard(void* connection)
    : db_(static_cast<sqlite3*>(connection)),
      lock_wait_(std::chrono::seconds(kBusyTimeoutSeconds)),
      work_checks_(kWorkSeconds * kStepsPerWorkSecond / kProgressSteps) {
  sqlite3* db = db_;
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLargestValueBytes);
  // Replaces SQLite's own busy handler (and any timeout set before), under
  // which connections that had waited longest fell further and further
  // behind.
  sqlite3_busy_handler(db, OnBusy, this);
  sqlite3_progress_handler(db, kProgressSteps, OnProgress, this);
  sqlite3_set_authorizer(db, OnAuthorize, this);
  // No virtual table module (full-text search, R*Tree, ...): a virtual table
  // of the schema fails with "no such module" instead of running a module's
  // code on the file's contents.
  sqlite3_drop_modules(db, nullptr);
}

std::string ConnectionGuard::Cause(int code) {
  std::string explained;
  if ((code & 0xff) == SQLITE_INTERRUPT && interrupted_) {
    explained +=
        " (a statement did more than " + std::to_string(work_checks_ * kProgressSteps / 1'000'000) +
        " million steps of SQLite's virtual machine, some " + std::to_string(kWorkSeconds) +
        " seconds of SQLite's own work, lock waits and the caller's time between rows "
        "not counted; the database may be made to loop)";
  } else if ((code & 0xff) == SQLITE_AUTH && !refused_.empty()) {
    // SQLite names the query that a WITH clause names as it names a view,
    // whether the clause is the statement's own or a view's or trigger's.
    const std::string type = SchemaType(refused_);
    if (type == "trigger" || type == "view") {
      explained += " (the database's " + type + " \"" + refused_ +
                   "\" would run; code that a database holds is never run)";
    } else if (type.empty()) {
      explained += " (the access came from inside \"" + refused_ +
                   "\", which is no trigger or view of the database but a query that the "
                   "statement names itself, in a WITH clause: an access from inside a named "
                   "query is refused, as one from a view is)";
    } else {
      explained += " (the access came from inside \"" + refused_ +
                   "\", a query named in a WITH clause of the statement's own or of a trigger "
                   "or view of the database: an access from inside a named query is refused, "
                   "as code that a database holds is never run)";
    }
  } else if ((code & 0xff) == SQLITE_BUSY && waited_ >= lock_wait_) {
    explained +=
        " (another connection held the database for the whole lock wait of " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lock_wait_).count()) +
        " seconds)";
  } else if ((code & 0xff) == SQLITE_CORRUPT && WalReadRefused()) {
    explained += " (the -wal holds pages of another size than the database's)";
  } else {
    explained += SystemCause(db_, code);
  }
  return explained;
}

std::string ConnectionGuard::Explain(int code, const std::string& message) {
  const std::string cause = Cause(code);
  if (cause.empty() || message.find(cause) != std::string::npos) return message;
  return message + cause;
}

// A connection waits for locks for lock_wait_ in all, however many of its
// statements meet one: an operation waits once. SQLite runs no step of the
// statement while it waits, so the wait is no part of the statement's work.
int ConnectionGuard::OnBusy(void* guard, int) {
  auto* self = static_cast<ConnectionGuard*>(guard);
  if (self->waited_ >= self->lock_wait_) return 0;
  const auto now = Clock::now();
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) ^
                            static_cast<unsigned>(now.time_since_epoch().count())));
  std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1500));
  self->waited_ += Clock::now() - now;
  return 1;
}

// "trigger" or "view", as the schema table names the object `name`, which
// an access came from; read as data, after the statement was refused. ""
// when the schema holds no trigger or view at all (the name is then one the
// statement gave a query of its own), "named query" when it holds some but
// none of that name, "trigger or view" when the schema cannot be read.
std::string ConnectionGuard::SchemaType(const std::string& name) {
  std::string type = "trigger or view";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(
          db_,
          "SELECT \"type\", \"name\" = ?1 AS \"named\" FROM (SELECT \"type\", \"name\" FROM "
          "\"sqlite_master\" UNION ALL SELECT \"type\", \"name\" FROM \"sqlite_temp_master\") "
          "WHERE \"type\" IN ('trigger', 'view') ORDER BY \"named\" DESC LIMIT 1",
          -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()),
                        SQLITE_TRANSIENT) == SQLITE_OK) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW && sqlite3_column_int(statement, 1) != 0) {
      type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    } else if (rc == SQLITE_ROW) {
      type = "named query";
    } else if (rc == SQLITE_DONE) {
      type.clear();
    }
  }
  sqlite3_finalize(statement);
  return type;
}

void ConnectionGuard::StatementStarts() {
  checks_ = 0;
  interrupted_ = false;
  ForgetWalRefusal();
}

int ConnectionGuard::OnProgress(void* guard) {
  auto* self = static_cast<ConnectionGuard*>(guard);
  if (++self->checks_ <= self->work_checks_) return 0;
  self->interrupted_ = true;
  return 1;
}

// Called for every access of a statement as it is prepared (and prepared
// again): a statement's count of steps starts at its preparation, whoever
// prepares it. `inner` names the innermost trigger or view the access is
// made for; NULL for the statement's own SQL.
int ConnectionGuard::OnAuthorize(void* guard, int, const char*, const char*, const char*,
                                 const char* inner) {
  auto* self = static_cast<ConnectionGuard*>(guard);
  self->StatementStarts();
  if (inner == nullptr) return SQLITE_OK;
  self->refused_ = inner;
  return SQLITE_DENY;
}

}  // namespace internal
}  // namespace ORVALoginService

#include "database.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "call.h"
#include "fd.h"
#include "orvadbquery/session.h"
#include "text.h"

namespace orvatool {
namespace {

namespace sq = sqlite_api;

// Offsets into SQLite's file header, where one byte each holds the write version and the read
// version.
constexpr std::size_t kWriteVersionAt = 18;
constexpr std::size_t kReadVersionAt = 19;
constexpr unsigned char kRollbackJournal = 1;
constexpr unsigned char kWriteAheadLog = 2;

// How many of SQLite's virtual machine steps go between two looks at a
// statement's deadline (as the query library's guard does).
constexpr int kProgressSteps = 1000;

// What the guard adds to SQLite's message when it stopped a statement.
std::string DeadlineCause() {
  return " (a statement ran for longer than " + std::to_string(orvadbquery::Session::kWorkSeconds) +
         " seconds; the database may be made to loop)";
}
std::string CodeCause(const std::string& name) {
  return " (the database's trigger or view " + (name.empty() ? "" : Quoted(name) + " ") +
         "would run; code that a database holds is never run)";
}

// True when the header of `db_path` says a reader needs the WAL: SQLite
// opens the -wal for a read version of 2, whatever the write version says.
// Read without waiting (a FIFO put there gives no header) and never through
// a symbolic link.
bool HeaderSaysWal(const std::string& db_path) {
  Fd fd(open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  unsigned char header[kReadVersionAt + 1] = {};
  // A file shorter than these 20 bytes, such as an empty one, counts as not WAL.
  return fd.get() >= 0 && pread(fd.get(), header, sizeof header, 0) == sizeof header &&
         header[kReadVersionAt] == kWriteAheadLog;
}

// Whether a read-only open reads the file alone: a WAL database without its
// -wal or -shm, which SQLite could only read by making them. Every other
// database is read with its locks, so that a writer at work is waited for
// instead of being read half-way.
bool ReadImmutable(const std::string& db_path) {
  struct stat st {};
  const bool wal = lstat((db_path + "-wal").c_str(), &st) == 0;
  const bool shm = lstat((db_path + "-shm").c_str(), &st) == 0;
  // With a -wal but no -shm, a header read version of 2 gives true, and the -wal goes unread; a
  // version of 1 gives false. The file is opened only when one of the two is missing.
  return (!wal || !shm) && HeaderSaysWal(db_path);
}

sq::sqlite3* Handle(orvadbquery::Session& session) {
  // The cast holds only because the sessions made here are all SQLite ones. The session keeps
  // ownership of the handle.
  return static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend())->conn_;
}

}  // namespace

bool MarkRollbackJournal(unsigned char* header) {
  // Needs at least 20 readable bytes. Unless both versions are 2, the header is left untouched.
  if (header[kWriteVersionAt] != kWriteAheadLog || header[kReadVersionAt] != kWriteAheadLog) {
    return false;
  }
  header[kWriteVersionAt] = header[kReadVersionAt] = kRollbackJournal;
  return true;
}

// --- Connection ---

Connection::~Connection() = default;

bool Connection::TryQuery(const std::string& sql, Rows& rows, std::string& error) {
  rows.clear();
  sq::sqlite3_stmt* statement = nullptr;
  int rc = sq::sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr);
  // SQLITE_OK can only come from the prepare; after that, each SQLITE_ROW adds a row and anything
  // else ends the loop.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sq::sqlite3_step(statement);
    if (rc != SQLITE_ROW) break;
    std::vector<std::string> row;
    for (int i = 0; i < sq::sqlite3_column_count(statement); ++i) {
      // The text is fetched before its length, since conversion to text can change the byte count.
      // NULL becomes an empty string.
      const unsigned char* text = sq::sqlite3_column_text(statement, i);
      const int bytes = sq::sqlite3_column_bytes(statement, i);
      row.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                     static_cast<std::size_t>(bytes))
                                       : std::string());
    }
    rows.push_back(std::move(row));
  }
  // The message is read before the finalize, which may replace it. Rows read before a failure stay
  // in `rows`.
  if (rc != SQLITE_DONE) error = Explain(rc, sq::sqlite3_errmsg(handle_));
  sq::sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

Rows Connection::Query(const std::string& sql, const std::string& what) {
  Rows rows;
  std::string error;
  if (!TryQuery(sql, rows, error)) throw Failure(what + ": " + Escaped(error));
  return rows;
}

// --- LiveDatabase ---

LiveDatabase::LiveDatabase(const std::string& account, const std::string& db_path, Access access)
    : as_account_(account, db_path) {
  const std::string connection = "\"" + db_path + "\"";
  try {
    if (access == Access::kRead) {
      // Decided before the open, while as_account_ is already constructed.
      immutable_ = ReadImmutable(db_path);
      session_ = orvadbquery::Session::SQLiteReadOnly(connection, immutable_);
    } else {
      session_ = orvadbquery::Session::SQLite(connection);
    }
  } catch (const soci::soci_error& error) {
    throw Failure("cannot open the database of " + Quoted(account) + ": " + Escaped(error.what()));
  }
  handle_ = Handle(*session_);
}

LiveDatabase::~LiveDatabase() = default;

void LiveDatabase::Execute(const std::string& sql, const std::string& what) {
  if (!session_->RawQuery(sql)) throw Failure(what + ": " + Escaped(session_->error_message()));
}

std::string LiveDatabase::Explain(int code, const std::string& message) {
  return session_->ExplainFailure(code, message);
}

// --- MemoryDatabase ---

MemoryDatabase::MemoryDatabase() {
  sq::sqlite3* db = nullptr;
  if (sq::sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string error = db != nullptr ? sq::sqlite3_errmsg(db) : "out of memory";
    sq::sqlite3_close_v2(db);
    throw Failure("cannot open an in-memory database: " + error);
  }
  handle_ = db;
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sq::sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sq::sqlite3_progress_handler(db, kProgressSteps, OnProgress, this);
  sq::sqlite3_set_authorizer(db, OnAuthorize, this);
  sq::sqlite3_limit(db, SQLITE_LIMIT_LENGTH, orvadbquery::Session::kLargestValueBytes);
  statement_start_ = Clock::now();
}

MemoryDatabase::~MemoryDatabase() { sq::sqlite3_close_v2(handle_); }

bool MemoryDatabase::Load(const std::string& image, std::string& error) {
  // Allocated by SQLite's own allocator because FREEONCLOSE hands the buffer to SQLite, which
  // frees it even when sqlite3_deserialize fails.
  auto* copy = static_cast<unsigned char*>(sq::sqlite3_malloc64(image.size()));
  if (copy == nullptr) {
    error = "it does not fit in memory";
    return false;
  }
  std::memcpy(copy, image.data(), image.size());
  // An in-memory database cannot use a WAL, so the copy is marked as rollback-journal; the
  // caller's image keeps its bytes.
  if (image.size() >= kHeaderSize) MarkRollbackJournal(copy);
  const auto size = static_cast<sq::sqlite3_int64>(image.size());
  if (sq::sqlite3_deserialize(handle_, "main", copy, size, size,
                              SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    error = sq::sqlite3_errmsg(handle_);
    return false;
  }
  return true;
}

std::string MemoryDatabase::Explain(int code, const std::string& message) {
  if ((code & 0xff) == SQLITE_INTERRUPT && interrupted_) return message + DeadlineCause();
  if ((code & 0xff) == SQLITE_AUTH && !refused_.empty()) return message + CodeCause(refused_);
  return message;
}

int MemoryDatabase::OnProgress(void* self) {
  auto* db = static_cast<MemoryDatabase*>(self);
  if (Clock::now() - db->statement_start_ <=
      std::chrono::seconds(orvadbquery::Session::kWorkSeconds)) {
    return 0;
  }
  db->interrupted_ = true;
  return 1;
}

// Called for every access of a statement as it is prepared, so that its
// deadline runs from there. `inner` names the innermost trigger or view the
// access is made for; NULL for the statement's own SQL.
int MemoryDatabase::OnAuthorize(void* self, int, const char*, const char*, const char*,
                                const char* inner) {
  auto* db = static_cast<MemoryDatabase*>(self);
  db->statement_start_ = Clock::now();
  db->interrupted_ = false;
  if (inner == nullptr) return SQLITE_OK;
  db->refused_ = inner;
  return SQLITE_DENY;
}

}  // namespace orvatool

#include "maintenance/database.h"

#include <fcntl.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "guard/open.h"
#include "guard/schema_guard.h"
#include "maintenance/failure.h"
#include "maintenance/fd.h"
#include "maintenance/text.h"
#include "protocol.h"

namespace orvatool {
namespace {

namespace sq = sqlite_api;

constexpr std::size_t kWriteVersionAt = 18;
constexpr std::size_t kReadVersionAt = 19;
constexpr unsigned char kRollbackJournal = 1;
constexpr unsigned char kWriteAheadLog = 2;

// True when the header of `db_path` says a reader needs the WAL: SQLite
// opens the -wal for a read version of 2, whatever the write version says.
// Read without waiting (a FIFO put there gives no header) and never through
// a symbolic link.
bool HeaderSaysWal(const std::string& db_path) {
  Fd fd(open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  unsigned char header[kReadVersionAt + 1] = {};
  return fd.get() >= 0 && pread(fd.get(), header, sizeof header, 0) == sizeof header &&
         header[kReadVersionAt] == kWriteAheadLog;
}

// Whether a reader reads the file alone: a WAL database without its -wal,
// which SQLite could only read by making one. Every other database is read
// with its locks, so that a writer at work is waited for instead of being
// read half-way.
bool ReadAlone(const std::string& db_path) {
  struct stat st {};
  return lstat((db_path + "-wal").c_str(), &st) != 0 && HeaderSaysWal(db_path);
}

}  // namespace

bool MarkRollbackJournal(unsigned char* header) {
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
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sq::sqlite3_step(statement);
    if (rc != SQLITE_ROW) break;
    std::vector<std::string> row;
    for (int i = 0; i < sq::sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sq::sqlite3_column_text(statement, i);
      const int bytes = sq::sqlite3_column_bytes(statement, i);
      row.emplace_back(text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                                     static_cast<std::size_t>(bytes))
                                       : std::string());
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) error = Explain(rc, sq::sqlite3_errmsg(handle_));
  sq::sqlite3_finalize(statement);
  return rc == SQLITE_DONE;
}

bool Connection::TryExecute(const std::string& sql, std::string& error) {
  Rows rows;
  return TryQuery(sql, rows, error);
}

Rows Connection::Query(const std::string& sql, const std::string& what) {
  Rows rows;
  std::string error;
  if (!TryQuery(sql, rows, error)) throw Failure(what + ": " + Escaped(error));
  return rows;
}

long long CountRecords(Connection& db, const std::string& what) {
  return std::stoll(db.Query("SELECT count(*) FROM \"user\"", what).at(0).at(0));
}

std::string IntegrityCheck(Connection& db, const std::string& what) {
  std::string findings;
  for (const std::vector<std::string>& row : db.Query("PRAGMA integrity_check(10)", what)) {
    findings += (findings.empty() ? "" : "; ") + row.at(0);
  }
  return findings;
}

// --- LiveDatabase ---

LiveDatabase::LiveDatabase(const std::string& account, const std::string& db_path, Access access)
    : as_account_(db_path) {
  namespace internal = ORVALoginService::internal;
  const std::string failure = "cannot open the database of " + Quoted(account) + ": ";
  try {
    if (access == Access::kRead && ReadAlone(db_path)) {
      // Without locks, a -wal or a -shm: nothing is made or mapped.
      connection_ = std::make_unique<internal::GuardedConnection>(
          db_path, internal::GuardedConnection::Mode::kReadAlone);
      handle_ = connection_->handle();
      internal::CheckBeforeUse(handle_, db_path, [&](int code, const std::string& message) {
        return connection_->Explain(code, message);
      });
      return;
    }
    connection_ = std::make_unique<internal::GuardedConnection>(
        db_path, internal::GuardedConnection::Mode::kReadWrite);
    handle_ = connection_->handle();
    std::string error;
    // As every session of the library: the -shm is never used (protocol.h).
    if (!TryExecute(ORVALoginService::protocol::kExclusiveLocking, error)) {
      throw Failure(failure + "the exclusive locking mode failed: " + Escaped(error));
    }
    if (access == Access::kRead) {
      // Nothing is written: no statement may, and the last close leaves
      // the -wal as it found it instead of copying it into the database.
      sq::sqlite3_db_config(handle_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      if (!TryExecute("PRAGMA query_only = 1", error)) {
        throw Failure(failure + "reading only failed: " + Escaped(error));
      }
    }
    internal::CheckBeforeUse(handle_, db_path, [&](int code, const std::string& message) {
      return connection_->Explain(code, message);
    });
  } catch (const soci::soci_error& error) {
    throw Failure(failure + Escaped(error.what()));
  }
}

LiveDatabase::~LiveDatabase() = default;

void LiveDatabase::Execute(const std::string& sql, const std::string& what) {
  std::string error;
  if (!TryExecute(sql, error)) throw Failure(what + ": " + Escaped(error));
}

std::string LiveDatabase::Explain(int code, const std::string& message) {
  return connection_->Explain(code, message);
}

// --- MemoryDatabase ---

MemoryDatabase::MemoryDatabase() {
  try {
    connection_ = std::make_unique<ORVALoginService::internal::GuardedConnection>();
  } catch (const soci::soci_error& error) {
    throw Failure(Escaped(error.what()));
  }
  handle_ = connection_->handle();
}

MemoryDatabase::~MemoryDatabase() = default;

bool MemoryDatabase::Load(const std::string& image, std::string& error) {
  auto* copy = static_cast<unsigned char*>(sq::sqlite3_malloc64(image.size()));
  if (copy == nullptr) {
    error = "it does not fit in memory";
    return false;
  }
  std::memcpy(copy, image.data(), image.size());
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
  return connection_->Explain(code, message);
}

}  // namespace orvatool

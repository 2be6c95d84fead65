#include "orvadevicedb/lssession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "orvadbquery/query.h"
#include "orvadbquery/split.h"
#include "orvadevicedb/utils.h"

namespace ORVALoginService {
namespace {

std::string ConnectionText(const std::string& db_path) { return "\"" + db_path + "\""; }

enum class ReadResult { kOk, kCannotOpen, kCannotRead };

// Reads the file at `path` whole, as bytes. Something that is not a regular
// file (a folder, a FIFO, a device) cannot be read as a script; O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer.
ReadResult ReadWholeFile(const std::string& path, std::string& content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadResult::kCannotOpen;
  struct stat st {};
  ReadResult result = ReadResult::kOk;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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
        result = ReadResult::kCannotRead;
        break;
      }
    }
  }
  close(fd);
  return result;
}

}  // namespace

LSSession::LSSession(const std::string& db_path)
    : LSSession(db_path, not_start_with_transaction_tag()) {
  transaction_ = std::make_shared<orvadbquery::ExclusiveTransaction>(query_session());
}

LSSession::LSSession(const std::string& db_path, not_start_with_transaction_tag)
    : should_commit_(true),
      query_session_(orvadbquery::Session::SQLite(ConnectionText(db_path))),
      commit_failed_(false) {
  InitPragma();
}

LSSession::~LSSession() {
  try {
    LSSession::CommitTransaction();
  } catch (...) {
    // Nothing may leave a destructor; the transaction is rolled back below.
  }
  transaction_.reset();
  query_session_.reset();
}

void LSSession::CommitTransaction() {
  if (!should_commit_ || transaction_ == nullptr) return;
  if (!transaction_->Commit()) {
    // The failed transaction is rolled back and let go, so that the end of
    // the session neither retries nor reports it a second time.
    transaction_.reset();
    commit_failed_ = true;
    internal::LogError(__FILE__, __LINE__, "Failed to commit transaction");
  }
}

void LSSession::ResetTransaction() {
  transaction_.reset();
  transaction_ = std::make_shared<orvadbquery::ExclusiveTransaction>(query_session());
}

void LSSession::RestartTransaction() {
  CommitTransaction();
  ResetTransaction();
  should_commit_ = true;
}

void LSSession::InitPragma() {
  orvadbquery::RawQuery pragmas[] = {
      orvadbquery::RawQuery(query_session(), "PRAGMA cache_size = 1000"),
      orvadbquery::RawQuery(query_session(), "PRAGMA temp_store = 2"),
      orvadbquery::RawQuery(query_session(), "PRAGMA synchronous = 1"),
  };
  for (orvadbquery::RawQuery& pragma : pragmas) {
    if (!pragma.Execute()) {
      internal::LogError(__FILE__, __LINE__, "Failed to setup pragmas");
      return;
    }
  }
}

bool LSSession::ExecuteSQLFile(const std::string& path) {
  std::string content;
  switch (ReadWholeFile(path, content)) {
    case ReadResult::kCannotOpen:
      internal::LogError(__FILE__, __LINE__, "failed to open SQL file");
      return false;
    case ReadResult::kCannotRead:
      internal::LogError(__FILE__, __LINE__, "failed to read statements");
      return false;
    case ReadResult::kOk:
      break;
  }

  bool result = true;
  for (const std::string& piece : orvadbquery::SplitString(content, ';')) {
    const std::string statement = Trim(piece);
    if (!statement.empty() && !query_session().RawQuery(statement)) result = false;
  }
  return result;
}

}  // namespace ORVALoginService

#include "orvadbquery/session.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include "orvadbquery/query.h"
#include "orvadbquery/transaction.h"
#include "sqlite_support.h"

namespace orvadbquery {
namespace {

// The path between the one pair of double quotes that make up `connection`.
std::string UnquotePath(const std::string& connection) {
  if (connection.size() < 2 || connection.front() != '"' || connection.back() != '"') {
    throw soci::soci_error("Connection text must be a database path in double quotes");
  }
  return connection.substr(1, connection.size() - 2);
}

}  // namespace

std::unique_ptr<Session> Session::SQLite(const std::string& connection) {
  const std::string path = UnquotePath(connection);
  if (path.empty()) {
    // SQLite would open a private temporary database, and every change made
    // there would vanish.
    throw soci::soci_error("Cannot open a database with an empty path");
  }
  if (path.find('\0') != std::string::npos) {
    throw soci::soci_error("Cannot open a database whose path holds a NUL character");
  }

  std::unique_ptr<Session> session(new Session());
  // Inside the quoted value SOCI takes every character literally, and the
  // URI has no double quote of its own.
  const std::string parameters =
      "db=\"" + detail::SafeFileUri(path) + "\" timeout=" + std::to_string(kBusyTimeoutSeconds);
  try {
    session->sql_.open(*soci::factory_sqlite3(), parameters);
  } catch (const soci::soci_error& error) {
    struct stat st;
    std::string reason = error.what();
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      reason = "it is a symbolic link";
    } else if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      reason = "it is not a regular file";
    } else if (stat(path.c_str(), &st) == 0 && st.st_nlink > 1) {
      reason = "it has more than one hard link";
    }
    throw soci::soci_error("Cannot open database \"" + path + "\": " + reason);
  }
  // A double-quoted name that matches no column must be an error, not the
  // string literal SQLite would otherwise take it for: every identifier the
  // builders write is double-quoted.
  auto* db = static_cast<sqlite_api::sqlite3*>(detail::Connection(*session));
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite_api::sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // In place of SOCI's timeout (SQLite's busy handler), under which sessions
  // that had waited longest fell further and further behind.
  detail::WaitForLocksFairly(db, kBusyTimeoutSeconds);
  return session;
}

Session::~Session() = default;

bool Session::RawQuery(const std::string& sql) {
  return orvadbquery::RawQuery(*this, sql).Execute();
}

bool Session::InTransaction() { return detail::InTransaction(*this); }

void Session::SetOutcome(int code, std::string message) {
  error_code_ = code;
  error_message_ = std::move(message);
}

Transaction::Transaction(Session& session, const char* begin_statement)
    : session_(session), open_(false) {
  const int rc = detail::RunStatement(session_, begin_statement);
  if (rc != 0) {
    throw soci::sqlite3_soci_error("Cannot begin a transaction: " + session_.error_message(), rc);
  }
  open_ = true;
}

Transaction::~Transaction() {
  if (!open_) return;
  // A rollback that fails leaves nothing behind: SQLite has rolled a failed
  // transaction back by itself. The session keeps the outcome of the
  // statement that led here, not the rollback's.
  detail::RunStatement(session_, "ROLLBACK", /*record_outcome=*/false);
}

bool Transaction::Commit() {
  if (!open_) return true;
  if (!session_.RawQuery("COMMIT")) return false;
  open_ = false;
  return true;
}

ExclusiveTransaction::ExclusiveTransaction(Session& session)
    : Transaction(session, "BEGIN EXCLUSIVE") {}

}  // namespace orvadbquery

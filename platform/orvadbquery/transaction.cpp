#include "orvadbquery/transaction.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include "orvadbquery/session.h"
#include "sqlite_support.h"

namespace orvadbquery {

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

#include "support/sqlite_hooks.h"

// SOCI's backend header wraps <sqlite3.h> in the namespace sqlite_api, so
// this file includes no other SQLite header.
#include <soci/sqlite3/soci-sqlite3.h>

#include <stdexcept>

namespace testsupport {
namespace {

int OnCommit(void* data) {
  ++static_cast<TransactionCounts*>(data)->commits;
  return 0;  // let the commit go ahead
}

void OnRollback(void* data) { ++static_cast<TransactionCounts*>(data)->rollbacks; }

}  // namespace

void WatchTransactions(orvadbquery::Session& session, TransactionCounts* counts) {
  if (session.soci_session().get_backend_name() != "sqlite3") {
    throw std::runtime_error("not a SQLite session");
  }
  auto* backend = static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend());
  sqlite_api::sqlite3_commit_hook(backend->conn_, OnCommit, counts);
  sqlite_api::sqlite3_rollback_hook(backend->conn_, OnRollback, counts);
}

}  // namespace testsupport

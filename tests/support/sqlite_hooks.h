// Test support: counts the commits and rollbacks that SQLite performs on the
// connection beneath a query library Session (its commit and rollback hooks).
// The counts must outlive the connection.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_

#include "orvadbquery/session.h"

namespace testsupport {

struct TransactionCounts {
  int commits = 0;
  int rollbacks = 0;
};

void WatchTransactions(orvadbquery::Session& session, TransactionCounts* counts);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_

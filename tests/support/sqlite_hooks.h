// Test support: counts the commits and rollbacks that SQLite performs on the
// connection beneath a query library Session (its commit and rollback hooks),
// and records the statements it runs (its trace hook). What they write to
// must outlive the connection. WatchEveryConnection reaches the connections
// that code under test opens and closes by itself.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_

#include <functional>
#include <string>
#include <vector>

#include "orvadbquery/session.h"

namespace testsupport {

struct TransactionCounts {
  int commits = 0;
  int rollbacks = 0;
};

void WatchTransactions(orvadbquery::Session& session, TransactionCounts* counts);

// Appends to `statements` the text of every statement that SQLite starts to
// run on the session's connection (its trace hook). A statement that SQLite
// refused to prepare never runs and is not recorded.
void WatchStatements(orvadbquery::Session& session, std::vector<std::string>* statements);

// Calls `on_statement` with the text of every statement that SQLite runs on
// any connection the process opens from now on (an automatic extension that
// sets each new connection's trace hook): once as it starts, with `finished`
// false, and once as it ends, failed or not, with `finished` true. Until
// StopWatchingEveryConnection(); one thread at a time.
void WatchEveryConnection(
    std::function<void(const std::string& statement, bool finished)> on_statement);
void StopWatchingEveryConnection();

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SQLITE_HOOKS_H_

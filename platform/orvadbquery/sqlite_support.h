// The few things the query library does with SQLite's C API directly. They
// live apart from the SOCI code because SOCI's sqlite3 header wraps
// <sqlite3.h> in a namespace of its own.
#ifndef ORVADBQUERY_SQLITE_SUPPORT_H_
#define ORVADBQUERY_SQLITE_SUPPORT_H_

#include <string>

namespace orvadbquery {

class Session;

namespace detail {

// The sqlite3* beneath the session's SOCI connection. The one place that
// reaches into SOCI's sqlite3 backend.
__attribute__((visibility("hidden"))) void* Connection(Session& session);

// SQLite's message for the failure `code` that the session's connection has
// just reported.
__attribute__((visibility("hidden"))) std::string ErrorMessage(Session& session, int code);

// Runs the first statement of `sql` on the session's connection to its end,
// straight on SQLite's C API (the pragmas, "BEGIN", "COMMIT" and raw
// statements of every operation need none of SOCI's data exchange). Returns
// SQLite's result code, 0 on success, and with `record_outcome` leaves it and
// SQLite's message in the session's error_code() and error_message().
__attribute__((visibility("hidden"))) int RunStatement(Session& session, const std::string& sql,
                                                       bool record_outcome = true);

// True while the connection is inside a transaction (not in autocommit).
__attribute__((visibility("hidden"))) bool InTransaction(Session& session);

}  // namespace detail
}  // namespace orvadbquery

#endif  // ORVADBQUERY_SQLITE_SUPPORT_H_

/*
 * Hooks SQLite's C callbacks into connections that SOCI opened. The per-session watchers dig the
 * raw handle out of the SOCI backend and hand the caller's own object to SQLite as the callback's
 * context pointer. The process-wide watcher passes no context: an automatic extension gives each
 * new connection a trace callback, and all of those read the one function held by Watcher().
 */
#include "support/sqlite_hooks.h"

// SOCI's backend header wraps <sqlite3.h> in the namespace sqlite_api, so
// this file includes no other SQLite header.
#include <soci/sqlite3/soci-sqlite3.h>

#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

int OnCommit(void* data) {
  ++static_cast<TransactionCounts*>(data)->commits;
  return 0;  // let the commit go ahead
}

void OnRollback(void* data) { ++static_cast<TransactionCounts*>(data)->rollbacks; }

int OnTrace(unsigned type, void* data, void*, void* text) {
  if (type == SQLITE_TRACE_STMT) {
    static_cast<std::vector<std::string>*>(data)->push_back(static_cast<const char*>(text));
  }
  return 0;
}

sqlite_api::sqlite3* Connection(orvadbquery::Session& session) {
  // The cast below is unchecked, so the backend's name has to be tested first; with another
  // backend it would read a foreign object as a SQLite one.
  if (session.soci_session().get_backend_name() != "sqlite3") {
    throw std::runtime_error("not a SQLite session");
  }
  return static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend())->conn_;
}

using EveryConnectionWatcher = std::function<void(const std::string&, bool)>;

EveryConnectionWatcher& Watcher() {
  static EveryConnectionWatcher watcher;
  return watcher;
}

int OnTraceEveryConnection(unsigned type, void*, void* statement, void* text) {
  // Connections opened while watching keep this callback after StopWatchingEveryConnection(),
  // which only stops new ones from getting it. The empty function makes them silent.
  if (!Watcher()) return 0;
  if (type == SQLITE_TRACE_STMT) {
    Watcher()(static_cast<const char*>(text), false);
  } else if (type == SQLITE_TRACE_PROFILE) {
    // A profile event passes the elapsed time in `text`, not the SQL, so the SQL is asked of the
    // statement itself.
    const char* sql = sqlite_api::sqlite3_sql(static_cast<sqlite_api::sqlite3_stmt*>(statement));
    Watcher()(sql != nullptr ? sql : "", true);
  }
  return 0;
}

int OnNewConnection(sqlite_api::sqlite3* db, const char**, const void*) {
  sqlite_api::sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, OnTraceEveryConnection,
                               nullptr);
  // Any other result would make the opening of the connection fail.
  return SQLITE_OK;
}

// SQLite calls an automatic extension with the arguments of an extension's
// entry point, whatever the type it was registered with.
void (*NewConnectionEntryPoint())() { return reinterpret_cast<void (*)()>(OnNewConnection); }

}  // namespace

void WatchEveryConnection(std::function<void(const std::string&, bool)> on_statement) {
  // Set before registering, so that the first connection to get the callback already finds the
  // function.
  Watcher() = std::move(on_statement);
  if (sqlite_api::sqlite3_auto_extension(NewConnectionEntryPoint()) != SQLITE_OK) {
    throw std::runtime_error("cannot register the automatic extension");
  }
}

void StopWatchingEveryConnection() {
  // SQLite finds the extension by its function pointer, so this has to be the same pointer that
  // was registered.
  sqlite_api::sqlite3_cancel_auto_extension(NewConnectionEntryPoint());
  Watcher() = nullptr;
}

void WatchStatements(orvadbquery::Session& session, std::vector<std::string>* statements) {
  // A connection holds one trace callback: this replaces the one WatchEveryConnection may have set
  // on it, and a second call replaces the first.
  sqlite_api::sqlite3_trace_v2(Connection(session), SQLITE_TRACE_STMT, OnTrace, statements);
}

void WatchTransactions(orvadbquery::Session& session, TransactionCounts* counts) {
  sqlite_api::sqlite3_commit_hook(Connection(session), OnCommit, counts);
  sqlite_api::sqlite3_rollback_hook(Connection(session), OnRollback, counts);
}

}  // namespace testsupport

#include "orvadbquery/session.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include "orvadbquery/query.h"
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

// Why `path` could not be opened, as far as the file itself tells.
std::string OpenFailure(const std::string& path, const std::string& sqlite_message) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return sqlite_message;
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink > 1) return "it has more than one hard link";
  return sqlite_message;
}

// SOCI's text for a failed open without its own prefix.
std::string SociReason(const std::string& what) {
  static const char kPrefix[] = "Cannot establish connection to the database. ";
  return what.compare(0, sizeof kPrefix - 1, kPrefix) == 0 ? what.substr(sizeof kPrefix - 1) : what;
}

// Opens `path` through the safe VFS with `flags` (used where SOCI reads no
// URIs): named by a URI, which sqlite3_open_v2 reads whatever SQLite's
// default, so that `parameters` reach SQLite too.
sqlite_api::sqlite3* OpenConnection(const std::string& path, int flags,
                                    const std::string& parameters) {
  const std::string uri = detail::SafeFileUri(path, parameters);
  sqlite_api::sqlite3* connection = nullptr;
  const int rc = sqlite_api::sqlite3_open_v2(
      uri.c_str(), &connection, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = connection != nullptr ? sqlite_api::sqlite3_errmsg(connection)
                                                      : sqlite_api::sqlite3_errstr(rc);
    sqlite_api::sqlite3_close(connection);
    throw soci::sqlite3_soci_error("Cannot open database \"" + path + "\": " +
                                       OpenFailure(path, message) + detail::LastOpenFailure(),
                                   rc);
  }
  return connection;
}

// Gives SOCI's sqlite3 backend a connection opened above. The backend opens
// one of its own from its parameters, with no way to name a VFS; an
// in-memory one costs nothing and is replaced at once.
class OpenedConnectionFactory : public soci::backend_factory {
 public:
  explicit OpenedConnectionFactory(sqlite_api::sqlite3* connection) : connection_(connection) {}
  ~OpenedConnectionFactory() override { sqlite_api::sqlite3_close(connection_); }

  soci::details::session_backend* make_session(const soci::connection_parameters&) const override {
    auto* backend =
        static_cast<soci::sqlite3_session_backend*>(soci::factory_sqlite3()->make_session(
            soci::connection_parameters(*soci::factory_sqlite3(), "db=:memory:")));
    sqlite_api::sqlite3_close(backend->conn_);
    backend->conn_ = connection_;  // the backend's own now: it closes it
    connection_ = nullptr;
    return backend;
  }

 private:
  mutable sqlite_api::sqlite3* connection_;
};

}  // namespace

Session::Session() = default;

std::unique_ptr<Session> Session::SQLite(const std::string& connection) {
  return Open(connection, /*read_only=*/false, /*immutable=*/false);
}

std::unique_ptr<Session> Session::SQLiteReadOnly(const std::string& connection, bool immutable) {
  return Open(connection, /*read_only=*/true, immutable);
}

std::unique_ptr<Session> Session::Open(const std::string& connection, bool read_only,
                                       bool immutable) {
  const std::string path = UnquotePath(connection);
  if (path.empty()) {
    // SQLite would open a private temporary database, and every change made
    // there would vanish.
    throw soci::soci_error("Cannot open a database with an empty path");
  }
  if (path.find('\0') != std::string::npos) {
    throw soci::soci_error("Cannot open a database whose path holds a NUL character");
  }

  // A reader writes nothing: not the WAL index either (read-only; SQLite
  // then reads the WAL without one when it has to).
  const std::string parameters = !read_only  ? ""
                                 : immutable ? "&mode=ro&immutable=1"
                                             : "&mode=ro&readonly_shm=1";
  std::unique_ptr<Session> session(new Session());
  detail::ForgetOpenFailure();
  if (detail::UrisEnabled()) {
    // SOCI opens the file itself, named by a URI that picks the safe VFS.
    // Inside the quoted value SOCI takes every character literally, and the
    // URI has no double quote of its own.
    try {
      session->sql_.open(*soci::factory_sqlite3(),
                         "db=\"" + detail::SafeFileUri(path, parameters) + "\"");
    } catch (const soci::soci_error& error) {
      throw soci::soci_error("Cannot open database \"" + path +
                             "\": " + OpenFailure(path, SociReason(error.what())) +
                             detail::LastOpenFailure());
    }
  } else {
    // SOCI 4 cannot name a VFS but through a URI: open here, and have
    // SOCI's backend work on that connection.
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    session->factory_ =
        std::make_unique<OpenedConnectionFactory>(OpenConnection(path, flags, parameters));
    session->sql_.open(*session->factory_, std::string());
  }
  session->StartGuard();
  if (read_only) return session;
  auto* db = static_cast<sqlite_api::sqlite3*>(detail::Connection(*session));
  // Every operation opens and closes its own connection. By default the last
  // close checkpoints the WAL and deletes it and its index (-shm), and the
  // next open creates both again, syncs the folder and maps a fresh index:
  // most of a read's cost. Kept across closes, the WAL is still checkpointed
  // into the database at every last close and then truncated to nothing
  // (journal_size_limit 0), so what is durable stays durable; only the two
  // empty files stay.
  int persist = 1;
  sqlite_api::sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  detail::RunStatement(*session, "PRAGMA journal_size_limit = 0", /*record_outcome=*/false);
  return session;
}

std::unique_ptr<Session> Session::InMemory() {
  sqlite_api::sqlite3* connection = nullptr;
  const int rc = sqlite_api::sqlite3_open_v2(":memory:", &connection,
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = connection != nullptr ? sqlite_api::sqlite3_errmsg(connection)
                                                      : sqlite_api::sqlite3_errstr(rc);
    sqlite_api::sqlite3_close(connection);
    throw soci::sqlite3_soci_error("Cannot open an in-memory database: " + message, rc);
  }
  std::unique_ptr<Session> session(new Session());
  session->factory_ = std::make_unique<OpenedConnectionFactory>(connection);
  session->sql_.open(*session->factory_, std::string());
  session->StartGuard();
  return session;
}

void Session::StartGuard() {
  auto* db = static_cast<sqlite_api::sqlite3*>(detail::Connection(*this));
  // Replaces SOCI's timeout (SQLite's busy handler), under which sessions
  // that had waited longest fell further and further behind.
  guard_ = std::make_unique<detail::ConnectionGuard>(db, kBusyTimeoutSeconds, kWorkSeconds);
  sqlite_api::sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLargestValueBytes);
}

Session::~Session() = default;

bool Session::RawQuery(const std::string& sql) {
  return detail::RunStatement(*this, sql) == SQLITE_OK;
}

bool Session::InTransaction() { return detail::InTransaction(*this); }

std::string Session::ExplainFailure(int code, const std::string& message) {
  return guard_->Explain(code, message);
}

void Session::SetOutcome(int code, std::string message) {
  error_code_ = code;
  error_message_ = std::move(message);
}

namespace detail {

ConnectionGuard& Guard(Session& session) { return *session.guard_; }

}  // namespace detail
}  // namespace orvadbquery

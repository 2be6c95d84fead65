#include "orvadbquery/session.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cstring>

#include "orvadbquery/query.h"
#include "sqlite_support.h"

namespace orvadbquery {
namespace {

// The text between the one pair of double quotes that make up `connection`.
std::string Unquote(const std::string& connection) {
  if (connection.size() < 2 || connection.front() != '"' || connection.back() != '"') {
    throw soci::soci_error("Connection text must be a database path in double quotes");
  }
  return connection.substr(1, connection.size() - 2);
}

// True when the SQLite this process runs reads a "file:" name as a URI by
// default (compiled with SQLITE_USE_URI, as Debian's is, or configured so).
// The probe names a VFS in the URI and another one as the open's own, and
// neither exists: an SQLite that parses the name as a URI looks for the
// first, one that takes it as a file name for the second, and either fails
// before any file is opened (a file of that name in the working folder, a
// FIFO say, is never touched). The answer cannot change once SQLite is
// initialised.
bool UrisEnabled() {
  static const bool enabled = [] {
    sqlite_api::sqlite3* probe = nullptr;
    const int rc =
        sqlite_api::sqlite3_open_v2("file:orva-uri-probe?vfs=orva-uri-probe-named", &probe,
                                    SQLITE_OPEN_READONLY, "orva-uri-probe-default");
    const bool parsed =
        rc == SQLITE_ERROR && probe != nullptr &&
        std::strcmp(sqlite_api::sqlite3_errmsg(probe), "no such vfs: orva-uri-probe-named") == 0;
    sqlite_api::sqlite3_close(probe);
    return parsed;
  }();
  return enabled;
}

// SOCI's text for a failed open without its own prefix.
std::string SociReason(const std::string& what) {
  static const char kPrefix[] = "Cannot establish connection to the database. ";
  return what.compare(0, sizeof kPrefix - 1, kPrefix) == 0 ? what.substr(sizeof kPrefix - 1) : what;
}

// Gives SOCI's sqlite3 backend a connection opened here. The backend opens
// one of its own from its parameters, and SOCI 4 reads a "file:" URI only
// when SQLite's default does; an in-memory one costs nothing and is
// replaced at once.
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
  const std::string name = Unquote(connection);
  if (name.empty()) {
    // SQLite would open a private temporary database, and every change made
    // there would vanish.
    throw soci::soci_error("Cannot open a database with an empty path");
  }
  if (name.find('\0') != std::string::npos) {
    throw soci::soci_error("Cannot open a database whose path holds a NUL character");
  }
  std::unique_ptr<Session> session(new Session());
  if (name.find('"') == std::string::npos && (name.compare(0, 5, "file:") != 0 || UrisEnabled())) {
    // SOCI opens the name itself (inside its quoted value it takes every
    // character but a double quote literally), and SQLite reads a URI by
    // default.
    try {
      session->sql_.open(*soci::factory_sqlite3(), "db=\"" + name + "\"");
    } catch (const soci::soci_error& error) {
      throw soci::soci_error(SociReason(error.what()));
    }
    return session;
  }
  // SOCI 4 passes no SQLITE_OPEN_URI and reads no double quote in a name:
  // such a name is opened here, and SOCI's backend works on that
  // connection.
  sqlite_api::sqlite3* opened = nullptr;
  const int rc = sqlite_api::sqlite3_open_v2(
      name.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message =
        opened != nullptr ? sqlite_api::sqlite3_errmsg(opened) : sqlite_api::sqlite3_errstr(rc);
    sqlite_api::sqlite3_close(opened);
    throw soci::sqlite3_soci_error(message, rc);
  }
  session->factory_ = std::make_unique<OpenedConnectionFactory>(opened);
  session->sql_.open(*session->factory_, std::string());
  return session;
}

Session::~Session() = default;

bool Session::RawQuery(const std::string& sql) {
  return detail::RunStatement(*this, sql) == SQLITE_OK;
}

bool Session::InTransaction() { return detail::InTransaction(*this); }

void Session::SetOutcome(int code, std::string message) {
  error_code_ = code;
  error_message_ = std::move(message);
}

}  // namespace orvadbquery

// How the library opens a database: every connection through the guarded
// file layer (vfs.h), under a ConnectionGuard (connection_guard.h) from
// before its first statement to after its close. Private to the library.
//
// The library's sessions open through the query library: what it hands
// orvadbquery::Session::SQLite is a "file:" URI that names the database
// exactly (every character outside the URI's unreserved set
// percent-encoded) and the guarded VFS, between double quotes. Of the query
// library it needs no more than that it opens that text as a URI with
// SQLite (SQLite's default, or SQLITE_OPEN_URI) and runs nothing on the
// connection before it returns; a connection that did not come through the
// guarded VFS is closed and refused. The maintenance commands' connections
// are opened here directly, with SQLite's C API.
#ifndef ORVADEVICEDB_SRC_GUARD_OPEN_H_
#define ORVADEVICEDB_SRC_GUARD_OPEN_H_

#include <memory>
#include <string>

#include "guard/connection_guard.h"

namespace sqlite_api {
struct sqlite3;
}

namespace orvadbquery {
class Session;
}

namespace ORVALoginService {
namespace internal {

// A "file:" URI naming exactly `path` (not empty) and the guarded VFS, with
// `parameters` ("&mode=ro", say) after the VFS's name.
[[nodiscard]] std::string GuardedUri(const std::string& path, const std::string& parameters = "");

// A query library session and the guard its connection runs under; the
// guard is declared first, so that it outlives the connection.
struct GuardedSession {
  std::unique_ptr<ConnectionGuard> guard;
  std::unique_ptr<orvadbquery::Session> session;
};

// Opens `db_path` (created when missing) through the query library and the
// guarded VFS. A database in WAL mode keeps its "-wal" across closes
// (SQLITE_FCNTL_PERSIST_WAL), which every last close checkpoints and
// truncates to nothing (journal_size_limit 0). Raises soci::soci_error
// "Cannot open database "PATH": WHY", WHY naming a link, a file that is not
// a regular one, a second hard link, or SQLite's message with the system's
// error when a file could not be opened.
[[nodiscard]] GuardedSession OpenSession(const std::string& db_path);

// The sqlite3* beneath a session of the query library (SOCI's sqlite3
// backend).
sqlite_api::sqlite3* Handle(orvadbquery::Session& session);

// A connection opened with SQLite's C API, under its guard. Used by one
// thread.
class GuardedConnection {
 public:
  enum class Mode {
    kReadWrite,  // an existing database, or a new one, read and written
    kReadAlone,  // an existing database read alone: no lock, -wal or -shm
  };

  // Opens `path` through the guarded VFS; raises soci::soci_error as
  // OpenSession() does.
  GuardedConnection(const std::string& path, Mode mode);
  // A private, empty in-memory database, for the bytes of a file that is
  // somebody else's (loaded with sqlite3_deserialize). Raises
  // soci::soci_error when SQLite cannot open one.
  GuardedConnection();
  ~GuardedConnection();
  GuardedConnection(const GuardedConnection&) = delete;
  GuardedConnection& operator=(const GuardedConnection&) = delete;

  sqlite_api::sqlite3* handle() const { return handle_; }
  std::string Explain(int code, const std::string& message) {
    return guard_->Explain(code, message);
  }

 private:
  sqlite_api::sqlite3* handle_ = nullptr;
  std::unique_ptr<ConnectionGuard> guard_;
};

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_GUARD_OPEN_H_

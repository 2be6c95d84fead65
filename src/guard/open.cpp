#include "guard/open.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include <cstring>

#include "database_files.h"
#include "guard/vfs.h"
#include "orvadbquery/session.h"

namespace ORVALoginService {
namespace internal {
namespace {

namespace sq = sqlite_api;

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// An empty path would be a private temporary database whose changes vanish;
// one with a NUL names no file.
void CheckPath(const std::string& path) {
  if (path.empty()) throw soci::soci_error("Cannot open a database with an empty path");
  if (path.find('\0') != std::string::npos) {
    throw soci::soci_error("Cannot open a database whose path holds a NUL character");
  }
}

// Why `path` could not be opened, as far as the file itself tells.
std::string OpenFailure(const std::string& path, const std::string& sqlite_message) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return sqlite_message;
  const char* reason = UnacceptableFile(st);
  return reason != nullptr ? std::string("it ") + reason : sqlite_message;
}

[[noreturn]] void RaiseOpenFailure(const std::string& path, const std::string& message, int code) {
  throw soci::sqlite3_soci_error(
      "Cannot open database \"" + path + "\": " + OpenFailure(path, message) + LastOpenFailure(),
      code);
}

// SOCI's text for a failed open without its own prefix.
std::string SociReason(const std::string& what) {
  static const char kPrefix[] = "Cannot establish connection to the database. ";
  return what.compare(0, sizeof kPrefix - 1, kPrefix) == 0 ? what.substr(sizeof kPrefix - 1) : what;
}

// Every open of the library keeps a WAL database's "-wal" across closes.
// By default the last close checkpoints the WAL and deletes it, and the
// next open creates it again and syncs the folder: most of a read's cost.
// Kept, the WAL is still checkpointed into the database at every last close
// and then truncated to nothing (journal_size_limit 0), so what is durable
// stays durable; only the empty file stays.
void KeepWal(sq::sqlite3* db) {
  int persist = 1;
  sq::sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sq::sqlite3_exec(db, "PRAGMA journal_size_limit = 0", nullptr, nullptr, nullptr);
}

// True when the connection's main database was opened through the guarded
// VFS.
bool ThroughGuardedVfs(sq::sqlite3* db) {
  sq::sqlite3_vfs* vfs = nullptr;
  return sq::sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK &&
         vfs != nullptr && vfs->zName != nullptr && std::strcmp(vfs->zName, GuardedVfsName()) == 0;
}

}  // namespace

std::string GuardedUri(const std::string& path, const std::string& parameters) {
  static const char kHex[] = "0123456789ABCDEF";
  const char* vfs = GuardedVfsName();
  std::string uri;
  uri.reserve(sizeof "file://" + 3 * path.size() + sizeof "?vfs=" + std::strlen(vfs) +
              parameters.size());
  // "file://" and an empty authority before an absolute path, so that a path
  // starting with "//" is not read as a host name.
  uri += path.front() == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (IsUnreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?vfs=";
  uri += vfs;
  uri += parameters;
  return uri;
}

sq::sqlite3* Handle(orvadbquery::Session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.soci_session().get_backend())->conn_;
}

GuardedSession OpenSession(const std::string& db_path) {
  CheckPath(db_path);
  GuardedSession opened;
  ForgetOpenFailure();
  try {
    opened.session = orvadbquery::Session::SQLite("\"" + GuardedUri(db_path) + "\"");
  } catch (const soci::soci_error& error) {
    RaiseOpenFailure(db_path, SociReason(error.what()), SQLITE_CANTOPEN);
  }
  sq::sqlite3* db = Handle(*opened.session);
  if (!ThroughGuardedVfs(db)) {
    throw soci::soci_error("Cannot open database \"" + db_path +
                           "\": the query library did not open it through the library's file "
                           "layer (it must open the \"file:\" URI it is given as a URI)");
  }
  opened.guard = std::make_unique<ConnectionGuard>(db);
  KeepWal(db);
  return opened;
}

GuardedConnection::GuardedConnection(const std::string& path, Mode mode) {
  CheckPath(path);
  const bool read_alone = mode == Mode::kReadAlone;
  const int flags =
      (read_alone ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
  ForgetOpenFailure();
  const std::string uri = GuardedUri(path, read_alone ? "&mode=ro&immutable=1" : "");
  const int rc = sq::sqlite3_open_v2(uri.c_str(), &handle_, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message =
        handle_ != nullptr ? sq::sqlite3_errmsg(handle_) : sq::sqlite3_errstr(rc);
    sq::sqlite3_close(handle_);
    handle_ = nullptr;
    RaiseOpenFailure(path, message, rc);
  }
  guard_ = std::make_unique<ConnectionGuard>(handle_);
  if (!read_alone) KeepWal(handle_);
}

GuardedConnection::GuardedConnection() {
  const int rc = sq::sqlite3_open_v2(":memory:", &handle_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message =
        handle_ != nullptr ? sq::sqlite3_errmsg(handle_) : sq::sqlite3_errstr(rc);
    sq::sqlite3_close(handle_);
    handle_ = nullptr;
    throw soci::sqlite3_soci_error("Cannot open an in-memory database: " + message, rc);
  }
  guard_ = std::make_unique<ConnectionGuard>(handle_);
}

// The connection closes before its guard goes.
GuardedConnection::~GuardedConnection() { sq::sqlite3_close_v2(handle_); }

}  // namespace internal
}  // namespace ORVALoginService

// A connection to one SQLite database file, over SOCI's sqlite3 backend.
//
// A Session owns its connection; every query and transaction built on it
// refers to it and must be destroyed first. A Session is used by one thread
// at a time. Opening raises soci::soci_error. Every statement run on the
// session (a builder's, a raw one, a transaction's) leaves its outcome in
// error_code() and error_message(); query.h says which failures raise and
// which are reported as false.
#ifndef ORVADBQUERY_SESSION_H_
#define ORVADBQUERY_SESSION_H_

#include <soci/session.h>

#include <memory>
#include <string>

namespace orvadbquery {

class Session {
 public:
  // Opens the file whose path stands between the one pair of double quotes
  // that make up `connection` (for example "\"/a b/x.db\""), creating it when
  // it is missing. The path is taken exactly, whatever it holds. Refused with
  // soci::soci_error: an empty path, a path reached through a symbolic link,
  // a path that names something other than a regular file, and a file with
  // more than one link. The connection waits for a locked database for up to
  // kBusyTimeoutSeconds. A database in WAL mode keeps its "-wal" and "-shm"
  // files across closes (SQLITE_FCNTL_PERSIST_WAL): every last close still
  // checkpoints the WAL into the database and truncates it to nothing
  // (journal_size_limit 0), so nothing durable moves, and the next session
  // is spared creating both files, syncing the folder and mapping a fresh
  // index. Run as root, SQLite gives the files it creates to the
  // database's owner.
  static std::unique_ptr<Session> SQLite(const std::string& connection);

  static constexpr int kBusyTimeoutSeconds = 10;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one statement; true when SQLite ran it without error. Never
  // raises: on false, error_code() and error_message() say why.
  bool RawQuery(const std::string& sql);

  // SQLite's result code and message for the last statement run on this
  // session: 0 and "" when it succeeded (or none has run yet). A builder's
  // "no row" is a success here.
  int error_code() const { return error_code_; }
  const std::string& error_message() const { return error_message_; }

  // True while a transaction is open on the connection. SQLite ends one by
  // itself after some failures (a conflict resolved with ROLLBACK, a full
  // disk, an I/O error); a caller that runs several statements in one
  // transaction looks here after a failure.
  bool InTransaction();

  // The SOCI session beneath, for the query builders.
  soci::session& soci_session() { return sql_; }

  // Records the outcome of a statement (used by the builders and
  // transactions of this library).
  void SetOutcome(int code, std::string message);

 private:
  Session() = default;

  // Made the connection for sql_, which remembers it; declared first so
  // that it outlives sql_.
  std::unique_ptr<soci::backend_factory> factory_;
  soci::session sql_;
  int error_code_ = 0;
  std::string error_message_;
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_SESSION_H_

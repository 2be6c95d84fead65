// A connection to one SQLite database file, over SOCI's sqlite3 backend.
//
// A Session owns its connection; every query and transaction built on it
// refers to it and must be destroyed first. A Session is used by one thread
// at a time. Opening raises soci::soci_error. Every statement run on the
// session (a builder's, a raw one, a transaction's) leaves its outcome in
// error_code() and error_message(); query.h says which failures raise and
// which are reported as false.
//
// The file is treated as data from whoever controls its folder: no code it
// holds runs (an access from inside a trigger or a view is refused when the
// statement is prepared: SQLITE_AUTH, "not authorized"; so is one from
// inside a query that a statement names in a WITH clause, which SQLite
// names as it names a view, and the cause says so; a virtual table
// fails with "no such module", none being there), no statement does more
// than kWorkSeconds of SQLite's own work, counted in steps of its virtual
// machine (then SQLITE_INTERRUPT, "interrupted"), and
// no file beside it is opened, created or deleted but its "-wal", "-shm"
// and "-journal" (a hot journal that names a super-journal is taken for a
// committed one and deleted, never played back).
//
// What this does to the host process's other SQLite connections: the guard
// that looks at each file right after SQLite opened it sits in front of the
// "open" system call of SQLite's unix VFS, which every connection of the
// process shares (a companion's name is opened by the unix VFS itself, out
// of reach of a VFS of our own). It acts only on the files of databases
// that a Session has opened; every other name goes to the system call
// unchanged, so a host connection to a database of its own is not changed.
// A host connection to a database file that a Session has also opened gets
// the same checks of its companions.
#ifndef ORVADBQUERY_SESSION_H_
#define ORVADBQUERY_SESSION_H_

#include <soci/session.h>

#include <memory>
#include <string>

namespace orvadbquery {

class Session;

namespace detail {
class ConnectionGuard;
// The guard of `session`'s connection; the query library's own.
__attribute__((visibility("hidden"))) ConnectionGuard& Guard(Session& session);
}  // namespace detail

class Session {
 public:
  // Opens the file whose path stands between the one pair of double quotes
  // that make up `connection` (for example "\"/a b/x.db\""), creating it when
  // it is missing. The path is taken exactly, whatever it holds. Refused with
  // soci::soci_error: an empty path, a path reached through a symbolic link,
  // a path that names something other than a regular file, and a file with
  // more than one link. The connection waits for a locked database for up to
  // kBusyTimeoutSeconds in all, over its whole life. A database in WAL mode
  // keeps its "-wal" and "-shm" files across closes
  // (SQLITE_FCNTL_PERSIST_WAL): every last close still checkpoints the WAL
  // into the database and truncates it to nothing (journal_size_limit 0), so
  // nothing durable moves, and the next session is spared creating both
  // files, syncing the folder and mapping a fresh index. Run as root, SQLite
  // gives the files it creates to the database's owner. An open that fails
  // ends its text with the system's error when a file could not be opened
  // ("unable to open database file (system error 24: Too many open
  // files)"), and a file that a limit of the system (no free descriptor,
  // no memory) kept from being opened for writing is not opened read-only
  // instead: the open fails, naming the limit. Every later failure to
  // open, read or write a file gives SQLite's extended result code and the
  // system's error after SQLite's message.
  static std::unique_ptr<Session> SQLite(const std::string& connection);

  // Opens an existing database, named as SQLite() takes it, for reading
  // only: nothing is created or written, not even the "-shm" (read-only;
  // when the WAL index cannot be used, the WAL is read without it). With
  // `immutable`, SQLite reads the file alone, without locks, "-wal" or
  // "-shm". The same refusals and guards as SQLite().
  static std::unique_ptr<Session> SQLiteReadOnly(const std::string& connection, bool immutable);

  // A private, empty in-memory database under the same guards as every
  // session (sqlite_support.h): for the bytes of a file that is somebody
  // else's, which the caller loads into it (sqlite3_deserialize) and reads
  // in memory only. Raises soci::soci_error when SQLite cannot open one.
  static std::unique_ptr<Session> InMemory();

  static constexpr int kBusyTimeoutSeconds = 10;
  // The largest string or blob a statement makes or reads (SQLite's
  // SQLITE_LIMIT_LENGTH; a larger one fails with "string or blob too big"):
  // what a schema's default, check or generated column computes in one step
  // of SQLite's, out of reach of the deadline below, takes this much memory
  // at most.
  static constexpr int kLargestValueBytes = 64 << 20;
  // The most work a statement does before it is interrupted, counted from
  // its preparation in steps of SQLite's virtual machine, as many as SQLite
  // does in this many seconds on the machine the stand-in was calibrated
  // on. Lock waits, the caller's time between rows and the time the
  // process was not running do not count.
  static constexpr int kWorkSeconds = 10;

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

  // SQLite's `message` for the failure `code` that a statement run on this
  // session's connection directly (through SQLite's C API) has just
  // reported, with the cause the session's guard adds when it made the
  // failure itself: a statement stopped at its deadline, an access refused
  // from inside a trigger or a view (named), a "-wal" of another page size.
  std::string ExplainFailure(int code, const std::string& message);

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
  friend detail::ConnectionGuard& detail::Guard(Session& session);

  Session();
  static std::unique_ptr<Session> Open(const std::string& connection, bool read_only,
                                       bool immutable);
  // Puts the open connection under its ConnectionGuard and value limit.
  void StartGuard();

  // What the connection runs under (sqlite_support.h); declared before the
  // connection so that it outlives it.
  std::unique_ptr<detail::ConnectionGuard> guard_;
  // Made the connection for sql_, which remembers it; declared first so
  // that it outlives sql_.
  std::unique_ptr<soci::backend_factory> factory_;
  soci::session sql_;
  int error_code_ = 0;
  std::string error_message_;
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_SESSION_H_

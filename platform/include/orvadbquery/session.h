// A connection to one SQLite database file, over SOCI's sqlite3 backend.
//
// A Session owns its connection; every query and transaction built on it
// refers to it and must be destroyed first. A Session is used by one thread
// at a time. Opening raises soci::soci_error. Every statement run on the
// session (a builder's, a raw one, a transaction's) leaves its outcome in
// error_code() and error_message(); query.h says which failures raise and
// which are reported as false.
//
// What the library needs of a query library beyond its builders, and this
// one gives: SQLite() opens the text it is handed as SQLite's name of the
// database, a "file:" URI included (SQLITE_OPEN_URI), and runs no statement
// on the connection before it returns; soci_session() reaches the SOCI
// session beneath (the library puts its own guard on SQLite's connection
// there); every statement's failure, raised or reported as false, leaves
// SQLite's result code and message in error_code() and error_message();
// InTransaction() tells whether SQLite still holds a transaction. The
// rules about an account's files and the code a database holds are the
// library's, not this library's.
#ifndef ORVADBQUERY_SESSION_H_
#define ORVADBQUERY_SESSION_H_

#include <soci/session.h>

#include <memory>
#include <string>

namespace orvadbquery {

class Session {
 public:
  // Opens the database that the text between the one pair of double quotes
  // of `connection` names (a path, or a "file:" URI: "\"file:/a%20b/x.db\""),
  // creating it when it is missing. Raises soci::soci_error for a text
  // without its quotes, an empty name, a name with a NUL character, and a
  // database SQLite cannot open (SQLite's message).
  static std::unique_ptr<Session> SQLite(const std::string& connection);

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
  Session();

  // Made the connection for sql_, which remembers it; declared first so
  // that it outlives sql_.
  std::unique_ptr<soci::backend_factory> factory_;
  soci::session sql_;
  int error_code_ = 0;
  std::string error_message_;
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_SESSION_H_

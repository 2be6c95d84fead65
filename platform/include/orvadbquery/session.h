// A connection to one SQLite database file, over SOCI's sqlite3 backend.
//
// A Session owns its connection; every query and transaction built on it
// refers to it and must be destroyed first. A Session is used by one thread
// at a time. Opening raises soci::soci_error; statements report failure as
// false.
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
  // kBusyTimeoutSeconds.
  static std::unique_ptr<Session> SQLite(const std::string& connection);

  static constexpr int kBusyTimeoutSeconds = 10;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one statement; true when SQLite ran it without error.
  bool RawQuery(const std::string& sql);

  // The SOCI session beneath, for the query builders.
  soci::session& soci_session() { return sql_; }

 private:
  Session() = default;

  soci::session sql_;
};

}  // namespace orvadbquery

#endif  // ORVADBQUERY_SESSION_H_

// What the library raises: a soci::soci_error whose text shows outside text
// (SQLite's messages, which quote a schema's own names; paths) as the
// library's log lines show it (escape.h), and names the failure of the
// session's pragmas when one came first. Every failure is escaped once,
// where it leaves the library's own code or the query library's: a
// RaisedError passes on unchanged. Private to the library (not installed,
// not exported: callers catch soci::soci_error).
#ifndef ORVADEVICEDB_SRC_RAISE_H_
#define ORVADEVICEDB_SRC_RAISE_H_

#include <soci/soci-backend.h>

#include <string>
#include <utility>

#include "escape.h"
#include "orvadevicedb/lssession.h"

namespace ORVALoginService {
namespace internal {

class RaisedError : public soci::soci_error {
 public:
  explicit RaisedError(const std::string& shown) : soci::soci_error(shown) {}
};

// `text`, after it the failure of the session's pragmas (`first_cause`,
// SQLite's message) when there was one that `text` does not say already.
inline std::string WithFirstCause(const std::string& text, const std::string& first_cause) {
  if (first_cause.empty() || text.find(first_cause) != std::string::npos) return text;
  return text + " (after the connection's pragmas failed: " + first_cause + ")";
}

// Raises `text` with its first cause, escaped.
[[noreturn]] inline void Raise(const std::string& text, const std::string& first_cause) {
  throw RaisedError(EscapeText(WithFirstCause(text, first_cause), false));
}

// Runs `work`; a soci::soci_error it raises is raised again as Raise() does.
template <typename Work>
auto Raising(const std::string& first_cause, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const RaisedError&) {
    throw;
  } catch (const soci::soci_error& error) {
    Raise(error.what(), first_cause);
  }
}

// Opens a session on `db_path` (with its transaction unless `tag`) and runs
// `work(session)` as Raising() does, with the cause the session's guard
// knows (LSSession::explain); what the opening raises is raised as Raise()
// does too.
template <typename Work, typename... Tag>
auto OnSession(const std::string& db_path, Work&& work, Tag... tag)
    -> decltype(work(std::declval<LSSession&>())) {
  return Raising(std::string(), [&] {
    LSSession session(db_path, tag...);
    try {
      return work(session);
    } catch (const RaisedError&) {
      throw;
    } catch (const soci::soci_error& error) {
      Raise(session.explain(error.what()), session.pragma_failure());
    }
  });
}

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_RAISE_H_

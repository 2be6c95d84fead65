// Shared helpers of the reliability suite: temporary preference roots, the
// captured log lines, direct reads of a database file with SQLite's C API,
// child processes and dropping privileges in them, and the figures file.
//
// The suite runs the real library, the real query library and the real SDK
// stand-in; only syslog is replaced (by the definition in support.cpp, which
// takes precedence over the C library's). Everything here is used from the
// test's main thread unless said otherwise.
#ifndef ORVADEVICEDB_TESTS_RELIABILITY_SUPPORT_H_
#define ORVADEVICEDB_TESTS_RELIABILITY_SUPPORT_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct sqlite3;

namespace reliability {

// A schema script made at `path` by a test, and the runner's log line for it
// (empty: the runner logs nothing, a statement failed).
struct ScriptCase {
  const char* name;
  const char* message;
  bool unprivileged;  // run by an account that file permissions apply to
  std::function<void(const std::string& path)> make;
};

// Names the case in test output instead of dumping its bytes.
inline void PrintTo(const ScriptCase& script, std::ostream* out) { *out << script.name; }

// Scripts the runner cannot read: a folder, a FIFO, a symbolic link loop, a
// missing file and an unreadable one; followed by `more`.
std::vector<ScriptCase> UnreadableScripts(std::vector<ScriptCase> more);

// A fresh folder under $TMPDIR (or /tmp), removed with its content at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points the SDK stand-in at a fresh preference root (ORVA_PREFERENCE_ROOT)
// for the life of the object. The root is world-traversable so that an
// unprivileged account can reach its own folder below it.
class PreferenceRoot {
 public:
  PreferenceRoot();
  ~PreferenceRoot();
  const std::string& path() const { return folder_.path(); }
  // Where the SDK puts `account`'s database.
  std::string DatabasePath(const std::string& account) const;

 private:
  TempFolder folder_;
  std::string previous_;
  bool had_previous_;
};

// The name of the account the test runs as.
std::string CurrentAccount();

// One syslog line as the library sent it.
struct LogLine {
  int priority;
  std::string text;
};
// The lines logged since the last call (thread-safe), and forgets them.
std::vector<LogLine> TakeLogLines();
// The lines joined for an assertion message.
std::string Describe(const std::vector<LogLine>& lines);

// A stored row of the table "user".
struct Row {
  std::string name;
  std::string device;
  long long ctime;
  long long mtime;
  bool operator==(const Row& other) const {
    return name == other.name && device == other.device && ctime == other.ctime &&
           mtime == other.mtime;
  }
};

// Direct access to a database file through SQLite's C API, beside the
// library (default VFS, read-write, never creating the file).
class RawDatabase {
 public:
  // Opening fails (ok() false, error() says why) for a missing file.
  explicit RawDatabase(const std::string& path);
  ~RawDatabase();
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }
  // "ok", or SQLite's findings, or the error that kept the check from running.
  std::string IntegrityCheck();
  // Every row of "user" by id; false (error() set) when they cannot be read.
  bool ReadUsers(std::map<std::string, Row>& rows);
  // The value of config "version", or -1 when it cannot be read.
  long long Version();
  // Runs `sql`; true on success.
  bool Exec(const std::string& sql);

 private:
  ::sqlite3* db_;
  std::string error_;
};

// Runs `body` in a forked child, which ends with body's result as its exit
// code (an exception ends it with 120). Returns the wait status.
int RunInChild(const std::function<int()>& body);
// "exit N" / "signal N" for an assertion message.
std::string DescribeStatus(int status);

// Switches the calling (child) process to `account`: groups, gid, then uid.
// False when any step fails.
bool DropPrivilegesTo(const std::string& account);
bool RunningAsRoot();
// The account's ids; false when it is unknown.
bool LookUpIds(const std::string& account, uid_t& uid, gid_t& gid);

// Appends "name: text" to the figures file named by RELIABILITY_FIGURES
// (if set) and prints it.
void ReportFigure(const std::string& name, const std::string& text);

// A scale factor for counts, from RELIABILITY_SCALE (default 1, at least 1).
int Scale();

// Seconds since `start`.
double SecondsSince(std::chrono::steady_clock::time_point start);

// Writes `content` to `path` whole; false on failure.
bool WriteFile(const std::string& path, const std::string& content);
// Reads `path` whole; false on failure.
bool ReadFile(const std::string& path, std::string& content);

}  // namespace reliability

#endif  // ORVADEVICEDB_TESTS_RELIABILITY_SUPPORT_H_

// The reliability suite's own helpers: the figures file, the scale of the
// counts, and the schema scripts the runner cannot read. The helpers every
// test program shares (temporary preference roots, the captured log lines,
// direct reads of a database file with SQLite's C API, child processes and
// dropping privileges in them) are tests/support's, named here in the
// suite's namespace.
//
// The suite runs the real library, the real query library and the real SDK
// stand-in; only syslog is replaced (by tests/support's capture, which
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

#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/syslog_capture.h"

namespace reliability {

using testsupport::CurrentAccount;
using testsupport::DescribeStatus;
using testsupport::DropPrivilegesTo;
using testsupport::LookUpIds;
using testsupport::PreferenceRoot;
using testsupport::ReadFile;
using testsupport::RemoveDatabase;
using testsupport::RunInChild;
using testsupport::RunningAsRoot;
using testsupport::SqliteDb;
using testsupport::TempFolder;
using testsupport::WriteFile;
using Row = testsupport::UserRow;
namespace syslog_capture = testsupport::syslog_capture;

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

// The account a scenario works for: the unprivileged "nobody" when running
// as root (so that file owners are checked too), else the current account.
std::string AccountUnderTest();

// Appends "name: text" to the figures file named by RELIABILITY_FIGURES
// (if set) and prints it.
void ReportFigure(const std::string& name, const std::string& text);

// A scale factor for counts, from RELIABILITY_SCALE (default 1, at least 1).
int Scale();

// Seconds since `start`.
double SecondsSince(std::chrono::steady_clock::time_point start);

// The places of a scenario that runs the built tool at `tool` for the
// account under test: a fresh preference root, a folder of the scenario's
// own (the tool's output, backups), the account's database path, its folder
// and ids. ok() is false when the account's ids are unknown.
struct ToolScenario {
  explicit ToolScenario(std::string tool);
  bool ok() const { return uid != static_cast<uid_t>(-1); }
  // Runs the tool with `args`, its output in the scenario's folder.
  testsupport::ToolOutcome Tool(const std::vector<std::string>& args) const;

  PreferenceRoot root;
  TempFolder files;
  std::string account;
  std::string db;
  std::string folder;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);

 private:
  std::string tool_;
};

// Starts `program` with `args` (its output in "<scratch>.out" and
// "<scratch>.err"), SIGKILLs it after `delay` and waits for it: "killed"
// when the kill ended it, "finished" when it had exited 0 before, else how
// it ended (status and output).
std::string KillAfter(const std::string& program, const std::vector<std::string>& args,
                      const std::string& scratch, std::chrono::microseconds delay);

// The records of the database file at `path`, read with a plain
// connection; a read that fails is a test failure (and no records).
std::map<std::string, Row> StoredRecords(const std::string& path);

}  // namespace reliability

#endif  // ORVADEVICEDB_TESTS_RELIABILITY_SUPPORT_H_

// Test support: child processes. RunInChild forks and runs a function in the
// child; DropPrivilegesTo switches such a child to another account; StartTool
// and RunTool run a program (the built tool) with its standard output and
// standard error caught in files. Call them from the test's main thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Runs `body` in a forked child, which ends with body's result as its exit
// code (an exception is printed and ends it with 120) and never returns into
// the test. Returns the wait status; raises std::runtime_error when fork
// fails.
int RunInChild(const std::function<int()>& body);
// "exit N" / "signal N" for an assertion message.
std::string DescribeStatus(int status);

// Switches the calling (child) process to `account`: no supplementary
// groups, its gid, then its uid, and checks that root cannot be taken back.
// False when any step fails.
bool DropPrivilegesTo(const std::string& account);
bool RunningAsRoot();
// The account's ids; false when it is unknown.
bool LookUpIds(const std::string& account, uid_t& uid, gid_t& gid);

struct ToolOutcome {
  int status;  // the exit code, or 128 + the signal that ended it; -1: it did not run
  std::string out;
  std::string err;
  // "status N", stdout and stderr, for an assertion message.
  std::string Describe() const;
};

// Starts `program` with `args`; its output goes to "<scratch>.out" (or to
// `stdout_path`, when given) and "<scratch>.err". The pid, or -1 when it
// cannot start (then "<scratch>.err" says why).
pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& scratch, const std::string& stdout_path = "");
// Waits for `pid` started by StartTool with the same `scratch`, and collects
// its output ("out" stays empty when it went to a `stdout_path`).
ToolOutcome WaitForTool(pid_t pid, const std::string& scratch, const std::string& stdout_path = "");
// StartTool, then WaitForTool.
ToolOutcome RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& scratch, const std::string& stdout_path = "");

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_

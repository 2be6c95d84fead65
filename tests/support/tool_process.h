// Test support: runs a program (the built tool) as a child process with its
// standard output and standard error caught in files, and waits for it.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_TOOL_PROCESS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_TOOL_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ToolOutcome {
  int status;  // the exit code, or 128 + the signal that ended it; -1: it did not run
  std::string out;
  std::string err;
  // "status N", stdout and stderr, for an assertion message.
  std::string Describe() const;
};

// Starts `program` with `args`; its output goes to "<scratch>.out" and
// "<scratch>.err". The pid, or -1 (and a test failure) when it cannot start.
pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& scratch);
// Waits for `pid` started by StartTool with the same `scratch`, and collects it.
ToolOutcome WaitForTool(pid_t pid, const std::string& scratch);
// StartTool, then WaitForTool.
ToolOutcome RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& scratch);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_TOOL_PROCESS_H_

// The tool as a process that must end: for the tool's process tests
// (tool_*_test, backup_test, restore_test) where a fault would make it hang
// (a FIFO read, a query that never ends, a copy that restarts forever), so
// that the test fails instead.
#ifndef ORVADEVICEDB_TESTS_TOOL_TIMEOUT_H_
#define ORVADEVICEDB_TESTS_TOOL_TIMEOUT_H_

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace tooltest {

// testsupport::RunTool, but the tool is killed (SIGKILL) when it has not
// ended within `seconds`; `timed_out` says whether it was.
inline testsupport::ToolOutcome RunToolWithin(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::string& scratch, int seconds,
                                              bool& timed_out) {
  timed_out = false;
  const pid_t pid = testsupport::StartTool(program, args, scratch);
  if (pid < 0) return testsupport::WaitForTool(pid, scratch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: the tool stays to be reaped by WaitForTool.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return testsupport::WaitForTool(pid, scratch);
}

}  // namespace tooltest

#endif  // ORVADEVICEDB_TESTS_TOOL_TIMEOUT_H_

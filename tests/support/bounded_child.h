// Test support: a child process under bounds, for code that may hang or eat
// memory. The child runs a function (forked, as RunInChild does) or a
// program (its standard output and standard error caught in files, as
// StartTool does), with its address space capped (RLIMIT_AS) and a deadline
// after which it is killed (SIGKILL) instead of being waited for. The child
// is also killed when the process that waits for it dies (PR_SET_PDEATHSIG),
// so that nothing hung outlives the test. The outcome says how it ended, how
// long it ran and its peak resident set (wait4's rusage). Call these from
// one thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_BOUNDED_CHILD_H_
#define ORVADEVICEDB_TESTS_SUPPORT_BOUNDED_CHILD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct Bounds {
  // How long the child may run before it is killed.
  std::chrono::milliseconds deadline;
  // The child's RLIMIT_AS in bytes; 0 leaves it as it is.
  std::size_t address_space = 0;
};

struct BoundedOutcome {
  int status = -1;         // the wait status; -1: the child did not start
  bool timed_out = false;  // killed at the deadline
  double seconds = 0;      // from the fork to the end
  long peak_rss_kib = 0;   // ru_maxrss
  // "exit 0 after 0.02 s, peak RSS 9 MiB", "killed at the deadline after
  // 20.0 s, ..." or "signal 11 after ...", for an assertion message.
  std::string Describe() const;
  bool exited() const;    // ended by itself with an exit code
  int exit_code() const;  // the code; -1 when it did not exit by itself
};

// Runs `body` in a forked child under `bounds`; its result is the child's
// exit code (an exception is printed and ends it with 120). Raises
// std::runtime_error when fork fails.
BoundedOutcome RunBounded(const std::function<int()>& body, const Bounds& bounds);

// Runs `program` with `args` under `bounds`, its standard output in
// "<scratch>.out" and its standard error in "<scratch>.err" (a program that
// cannot be started ends with 127 and the reason in "<scratch>.err"). The
// environment is the caller's.
BoundedOutcome RunProgramBounded(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& scratch, const Bounds& bounds);

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_BOUNDED_CHILD_H_

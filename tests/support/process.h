// Test support: child processes. RunInChild forks and runs a function in the
// child; ReportingChild does the same with a pipe the child reports on, line
// by line; DropPrivilegesTo switches such a child to another account;
// StartTool and RunTool run a program (the built tool) with its standard
// output and standard error caught in files. Call them from the test's main
// thread.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_
#define ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Runs `body` in a forked child, which ends with body's result as its exit
// code (an exception is printed and ends it with 120) and never returns into
// the test. Returns the wait status; raises std::runtime_error when fork
// fails.
int RunInChild(const std::function<int()>& body);
// In a forked child: ends the process with body's result (an exception is
// printed and ends it with 120), its output flushed first.
[[noreturn]] void EndWith(const std::function<int()>& body);
// A child running `body` (forked as by RunInChild) with the write end of a
// pipe, on which it reports in lines ("<id>\n"), while the test reads them
// without waiting. The object reaps its child: one still running when it
// goes is killed first. Not copyable.
class ReportingChild {
 public:
  explicit ReportingChild(const std::function<int(int fd)>& body);
  ~ReportingChild();
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  // The child's pid; -1 when the pipe or the fork failed.
  pid_t pid() const { return pid_; }
  // The complete lines the child has written so far (reads what is there).
  const std::vector<std::string>& Lines();
  // Waits until `count` lines are there; false when the child ended first
  // or `timeout` passed.
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout);
  // Waits for the child to end and reads what it wrote; false when it could
  // not be reaped. `status` is the wait status.
  bool Wait(int& status);
  // Kills the child (SIGKILL) and Wait()s; the wait status, or -1.
  int Kill();

 private:
  void Read();

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

// "exit N" / "signal N" for an assertion message.
std::string DescribeStatus(int status);

// Switches the calling (child) process to `account`: no supplementary
// groups, its gid, then its uid, and checks that root cannot be taken back.
// False when any step fails.
bool DropPrivilegesTo(const std::string& account);
// The same for ids that need no account entry.
bool DropPrivilegesTo(uid_t uid, gid_t gid);
bool RunningAsRoot();

// For its lifetime the calling thread opens and makes files with the
// file-system ids `uid` and `gid` (setfsgid, then setfsuid: the thread's
// alone, whatever the process's other threads do), and then with those it
// had before. Only a thread of root's takes other ids; for any other the
// ids stay as they are.
class FileSystemIds {
 public:
  FileSystemIds(uid_t uid, gid_t gid);
  ~FileSystemIds();
  FileSystemIds(const FileSystemIds&) = delete;
  FileSystemIds& operator=(const FileSystemIds&) = delete;

 private:
  int previous_gid_;
  int previous_uid_;
};

// The calling thread's file-system ids and supplementary groups (each
// followed by a space), as the kernel reports them; -1 when unread.
struct ThreadRights {
  long uid = -1;
  long gid = -1;
  std::string groups;
};
ThreadRights CurrentThreadRights();
// The account's ids; false when it is unknown.
bool LookUpIds(const std::string& account, uid_t& uid, gid_t& gid);

struct ToolOutcome {
  int status;  // the exit code, or 128 + the signal that ended it; -1: it did not run
  std::string out;
  std::string err;
  // "status N", stdout and stderr, for an assertion message.
  std::string Describe() const;
};

// `program` and `args` as execv() and posix_spawn() take them; valid for as
// long as the object lives.
class CommandLine {
 public:
  CommandLine(const std::string& program, const std::vector<std::string>& args) : words_{program} {
    words_.insert(words_.end(), args.begin(), args.end());
    for (std::string& word : words_) pointers_.push_back(&word[0]);
    pointers_.push_back(nullptr);
  }
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Starts `program` with `args`; its output goes to "<scratch>.out" (or to
// `stdout_path`, when given) and "<scratch>.err". The pid, or -1 when it
// cannot start (then "<scratch>.err" says why).
pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& scratch, const std::string& stdout_path = "");
// Waits for `pid` started by StartTool with the same `scratch`, and collects
// its output ("out" stays empty when it went to a `stdout_path`).
ToolOutcome WaitForTool(pid_t pid, const std::string& scratch, const std::string& stdout_path = "");
// Runs `program` with `args` as RunTool does, with the limit `resource`
// (RLIMIT_NOFILE, RLIMIT_FSIZE, RLIMIT_AS) set to `limit` in the child by
// setrlimit right before the exec, every descriptor above standard error
// closed and SIGXFSZ at its default action, so that the program meets the
// limit exactly as a caller under it would.
ToolOutcome RunToolUnderLimit(const std::string& program, const std::vector<std::string>& args,
                              const std::string& scratch, int resource, unsigned long limit);

// StartTool, then WaitForTool.
ToolOutcome RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& scratch, const std::string& stdout_path = "");

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_PROCESS_H_

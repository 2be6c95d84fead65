/*
 * Forks children that run a function, and starts programs whose output lands in files. Every
 * forked body ends in EndWith, so a child never runs on into the parent's test code, and blocking
 * waits go through Reap. ReportingChild adds a non-blocking pipe: Read gathers bytes, splits them
 * into lines, and the other methods call it before they answer. StartTool and WaitForTool are two
 * halves joined by the same scratch prefix, which names the output files. The remaining helpers
 * switch or report user and group ids.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace testsupport {

void EndWith(const std::function<int()>& body) {
  // This code stands unless body returns, so both handlers end the child with 120.
  int code = 120;
  try {
    code = body();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child: exception: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "child: unknown exception\n");
  }
  std::fflush(nullptr);
  // _exit skips exit handlers and static destructors, which belong to the parent's copy of the
  // program. It also flushes nothing, hence the fflush before it.
  _exit(code);
}

namespace {

// fork(), with what is buffered written out first so that the child does not
// write it again.
pid_t Fork() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return fork();
}

bool Reap(pid_t pid, int& status) {
  pid_t waited;
  // A signal handler can interrupt the wait without the child having ended, so EINTR tries again.
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return waited == pid;
}

}  // namespace

int RunInChild(const std::function<int()>& body) {
  const pid_t pid = Fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  // EndWith does not return, so only the parent goes past this line.
  if (pid == 0) EndWith(body);
  int status = 0;
  Reap(pid, status);
  return status;
}

ReportingChild::ReportingChild(const std::function<int(int fd)>& body) {
  int fds[2];
  // On failure pid_ and fd_ both stay -1, which makes Wait and WaitForLines answer false and Kill
  // answer -1. Close-on-exec keeps the pipe out of any program started later.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = Fork();
  if (pid_ == 0) {
    close(fds[0]);
    EndWith([&] { return body(fds[1]); });
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  fd_ = fds[0];
  // Without O_NONBLOCK the loop in Read would hang on an empty pipe while the child is still
  // running.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

ReportingChild::~ReportingChild() {
  if (pid_ > 0 && !reaped_) Kill();
  if (fd_ >= 0) close(fd_);
}

void ReportingChild::Read() {
  if (fd_ < 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof buffer)) > 0)
    partial_.append(buffer, static_cast<size_t>(n));
  size_t start = 0;
  // Only text up to a newline becomes a line. With "12\n13\n1" buffered, "12" and "13" are added
  // and "1" stays in partial_ until the rest arrives.
  for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines_.push_back(partial_.substr(start, end - start));
  }
  partial_.erase(0, start);
}

const std::vector<std::string>& ReportingChild::Lines() {
  Read();
  return lines_;
}

bool ReportingChild::WaitForLines(size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Lines().size() < count) {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by Wait, which still needs its status. With
    // WNOHANG the call also succeeds while the child runs, but si_pid then stays 0, so the pid is
    // compared.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool ReportingChild::Wait(int& status) {
  if (pid_ <= 0 || reaped_) return false;
  reaped_ = Reap(pid_, status);
  // Read after the child has ended, so that its last lines are picked up too.
  Read();
  return reaped_;
}

int ReportingChild::Kill() {
  if (pid_ <= 0 || reaped_) return -1;
  // A child that has already ended keeps its pid until it is reaped, so the signal cannot hit
  // another process. The status is then the child's own and not SIGKILL's.
  kill(pid_, SIGKILL);
  int status = 0;
  return Wait(status) ? status : -1;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool LookUpIds(const std::string& account, uid_t& uid, gid_t& gid) {
  const struct passwd* entry = getpwnam(account.c_str());
  if (entry == nullptr) return false;
  uid = entry->pw_uid;
  gid = entry->pw_gid;
  return true;
}

bool DropPrivilegesTo(const std::string& account) {
  uid_t uid;
  gid_t gid;
  return LookUpIds(account, uid, gid) && DropPrivilegesTo(uid, gid);
}

bool DropPrivilegesTo(uid_t uid, gid_t gid) {
  // The order matters: setgroups and setgid need root's rights, which setuid gives up for good.
  if (setgroups(0, nullptr) != 0) return false;
  if (setgid(gid) != 0) return false;
  if (setuid(uid) != 0) return false;
  // Getting root back must fail, so a call with uid 0 answers false.
  return geteuid() == uid && getegid() == gid && setuid(0) != 0;
}

bool RunningAsRoot() { return geteuid() == 0; }

FileSystemIds::FileSystemIds(uid_t uid, gid_t gid)
    : previous_gid_(setfsgid(gid)), previous_uid_(setfsuid(uid)) {}

FileSystemIds::~FileSystemIds() {
  setfsuid(static_cast<uid_t>(previous_uid_));
  setfsgid(static_cast<gid_t>(previous_gid_));
}

ThreadRights CurrentThreadRights() {
  std::ifstream status("/proc/thread-self/status");
  ThreadRights rights;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Handled before the four-number parse below, because this line can hold any number of ids,
    // even none.
    if (key == "Groups:") {
      for (std::string group; fields >> group;) rights.groups += group + " ";
      continue;
    }
    long real, effective, saved, fs;
    // The columns are real, effective, saved and file-system id: "Uid: 0 0 0 1000" gives uid 1000.
    // Lines without four leading numbers are skipped.
    if (!(fields >> real >> effective >> saved >> fs)) continue;
    if (key == "Uid:") rights.uid = fs;
    if (key == "Gid:") rights.gid = fs;
  }
  return rights;
}

std::string ToolOutcome::Describe() const {
  return "status " + std::to_string(status) + "\nstdout: " + out + "\nstderr: " + err;
}

pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& scratch, const std::string& stdout_path) {
  const std::string out_path = stdout_path.empty() ? scratch + ".out" : stdout_path;
  const std::string err_path = scratch + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  CommandLine command(program, args);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc and not errno goes into the message. The
  // path is used as given, with no PATH search.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, command.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    WriteFile(err_path, "cannot run " + program + ": " + std::strerror(rc) + "\n");
    return -1;
  }
  return pid;
}

ToolOutcome WaitForTool(pid_t pid, const std::string& scratch, const std::string& stdout_path) {
  ToolOutcome outcome{-1, "", ""};
  // A pid of -1 from StartTool skips the wait, but the error file is still read because it holds
  // the reason.
  if (pid >= 0) {
    int status = 0;
    if (!Reap(pid, status)) return outcome;
    // A program ended by SIGKILL (9) reads as 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_path.empty()) outcome.out = ReadFile(scratch + ".out");
  }
  outcome.err = ReadFile(scratch + ".err");
  return outcome;
}

ToolOutcome RunToolUnderLimit(const std::string& program, const std::vector<std::string>& args,
                              const std::string& scratch, int resource, unsigned long limit) {
  const std::string out_path = scratch + ".out";
  const std::string err_path = scratch + ".err";
  // Built before the fork so that the child has nothing to allocate.
  CommandLine command(program, args);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // Also closes out and err, whose copies now sit at 1 and 2.
    closefrom(3);
    signal(SIGXFSZ, SIG_DFL);
    const struct rlimit bound = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    // Comes after the files are open, so the limit cannot hinder the set-up. 126 marks a refused
    // limit, 127 a failed redirection or exec.
    if (setrlimit(resource, &bound) != 0) _exit(126);
    execv(program.c_str(), command.argv());
    _exit(127);
  }
  return WaitForTool(pid, scratch);
}

ToolOutcome RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& scratch, const std::string& stdout_path) {
  return WaitForTool(StartTool(program, args, scratch, stdout_path), scratch, stdout_path);
}

}  // namespace testsupport

/*
 * Forks a child, puts limits on it and turns its end into a measured outcome. Each entry point
 * notes the parent's pid and the start time before the fork; the child then confines itself and
 * runs a function or executes a program, while the parent polls in Watch until the child ends or
 * its time is up. The raw wait status is kept, and BoundedOutcome's methods read it together with
 * the timeout flag.
 */
#include "support/bounded_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace testsupport {
namespace {

// In the child, before anything else: dies with the parent and gets the cap.
void Confine(const Bounds& bounds, pid_t parent) {
  // The setting survives execv of an ordinary program, so it covers both kinds of child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the line above.
  if (getppid() != parent) _exit(125);
  if (bounds.address_space > 0) {
    // Soft and hard limit are equal, so an unprivileged child cannot raise its cap again.
    const struct rlimit cap = {bounds.address_space, bounds.address_space};
    if (setrlimit(RLIMIT_AS, &cap) != 0) {
      std::fprintf(stderr, "child: setrlimit(RLIMIT_AS) failed: %s\n", std::strerror(errno));
      _exit(126);
    }
  }
}

// Waits for `pid` until the deadline, then kills it and waits for it.
BoundedOutcome Watch(pid_t pid, const Bounds& bounds, std::chrono::steady_clock::time_point start) {
  BoundedOutcome outcome;
  const auto deadline = start + bounds.deadline;
  struct rusage usage {};
  int status = 0;
  auto pause = std::chrono::microseconds(500);
  for (;;) {
    const pid_t waited = wait4(pid, &status, WNOHANG, &usage);
    if (waited == pid) break;
    // With no child to wait for, the status stays -1, which Describe reports separately.
    if (waited < 0 && errno != EINTR) {
      outcome.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child and fills in its usage.
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      outcome.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    // The sleeps run 0.5, 1, 2, 4, 8 and then 16 ms, so short runs are noticed quickly and long
    // ones cost little polling.
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  outcome.status = status;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.peak_rss_kib = usage.ru_maxrss;
  return outcome;
}

pid_t Fork() {
  // Text still buffered would be copied into the child and could be printed twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  return pid;
}

}  // namespace

std::string BoundedOutcome::Describe() const {
  if (status == -1 && !timed_out) return "the child could not be waited for";
  char text[160];
  const std::string how = timed_out ? "killed at the deadline" : DescribeStatus(status);
  std::snprintf(text, sizeof text, "%s after %.2f s, peak RSS %.1f MiB", how.c_str(), seconds,
                static_cast<double>(peak_rss_kib) / 1024.0);
  return text;
}

bool BoundedOutcome::exited() const { return !timed_out && status != -1 && WIFEXITED(status); }

int BoundedOutcome::exit_code() const { return exited() ? WEXITSTATUS(status) : -1; }

BoundedOutcome RunBounded(const std::function<int()>& body, const Bounds& bounds) {
  const pid_t parent = getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Fork();
  if (pid == 0) {
    Confine(bounds, parent);
    EndWith(body);
  }
  return Watch(pid, bounds, start);
}

BoundedOutcome RunProgramBounded(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& scratch, const Bounds& bounds) {
  const std::string out_path = scratch + ".out";
  const std::string err_path = scratch + ".err";
  CommandLine command(program, args);
  const pid_t parent = getpid();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Fork();
  if (pid == 0) {
    // Only the copies on 1 and 2 stay open in the program; O_CLOEXEC closes the originals.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // Confined after the redirection, so a setrlimit failure is written to the error file.
    Confine(bounds, parent);
    execv(program.c_str(), command.argv());
    std::fprintf(stderr, "cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(127);
  }
  return Watch(pid, bounds, start);
}

}  // namespace testsupport

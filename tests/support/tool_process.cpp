/*
 * Spawns a program with descriptors 1 and 2 opened on two files named after `scratch`, then reaps
 * it and reads the files back. Files, unlike pipes, never fill up, so nobody has to drain them
 * while the tool runs. Start and wait are separate so that a test can act in between; tools that
 * run at the same time need different scratch names, since each start truncates its files.
 */
#include "support/tool_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace testsupport {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string ToolOutcome::Describe() const {
  return "status " + std::to_string(status) + "\nstdout: " + out + "\nstderr: " + err;
}

pid_t StartTool(const std::string& program, const std::vector<std::string>& args,
                const std::string& scratch) {
  const std::string out_path = scratch + ".out";
  const std::string err_path = scratch + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, so it must be complete before the first is taken
  // and must not change until the spawn. The program itself is argv[0], and a null pointer ends
  // the list.
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The path is used as given, without a search of PATH, and the child gets the environment as it
  // is at this moment. An error comes back as the result, not in errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << program;
    return -1;
  }
  return pid;
}

ToolOutcome WaitForTool(pid_t pid, const std::string& scratch) {
  ToolOutcome outcome{-1, "", ""};
  // Needed before waitpid, where -1 means any child and would reap one that belongs to someone
  // else.
  if (pid < 0) return outcome;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return outcome;
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 137, the same as a tool that itself exits
  // with 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = ReadWhole(scratch + ".out");
  outcome.err = ReadWhole(scratch + ".err");
  return outcome;
}

ToolOutcome RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& scratch) {
  return WaitForTool(StartTool(program, args, scratch), scratch);
}

}  // namespace testsupport

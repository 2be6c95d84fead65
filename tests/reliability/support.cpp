/*
 * Gives the reliability tests a tool to run, a way to kill it part-way, and a look at what it left
 * in the database. A ToolScenario fixes the account, paths and ids once, and its Tool runs go to
 * completion, while KillAfter cuts a run short. StoredRecords then reads the result through a
 * separate connection.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

namespace reliability {

std::string AccountUnderTest() {
  uid_t uid;
  gid_t gid;
  // Where the system has no "nobody", root tests as itself.
  if (RunningAsRoot() && LookUpIds("nobody", uid, gid)) return "nobody";
  return CurrentAccount();
}

void ReportFigure(const std::string& name, const std::string& text) {
  std::cout << "[figure] " << name << ": " << text << std::endl;
  const char* file = std::getenv("RELIABILITY_FIGURES");
  if (file != nullptr && file[0] != '\0') {
    std::ofstream out(file, std::ios::app);
    out << name << ": " << text << "\n";
  }
}

int Scale() {
  const char* text = std::getenv("RELIABILITY_SCALE");
  // atoi gives 0 for text that is not a number, so "abc" ends up as 1, as does "-3".
  int scale = text != nullptr ? std::atoi(text) : 1;
  return scale < 1 ? 1 : scale;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<ScriptCase> UnreadableScripts(std::vector<ScriptCase> more) {
  std::vector<ScriptCase> cases = {
      {"Directory", "failed to read statements", false,
       [](const std::string& path) { mkdir(path.c_str(), 0755); }},
      {"Fifo", "failed to read statements", false,
       [](const std::string& path) { mkfifo(path.c_str(), 0644); }},
      {"SymbolicLinkLoop", "failed to open SQL file", false,
       [](const std::string& path) {
         // The two links name each other, so opening either one fails.
         symlink((path + ".b").c_str(), path.c_str());
         symlink(path.c_str(), (path + ".b").c_str());
       }},
      {"Missing", "failed to open SQL file", false, [](const std::string&) {}},
      {"Unreadable", "failed to open SQL file", true,
       [](const std::string& path) {
         // The SQL is valid, so only mode 0 can make this case fail; root would read it
         // regardless, hence the unprivileged flag.
         WriteFile(path, "CREATE TABLE IF NOT EXISTS user (id TEXT);");
         chmod(path.c_str(), 0);
       }},
  };
  for (ScriptCase& extra : more) cases.push_back(std::move(extra));
  return cases;
}

std::map<std::string, Row> StoredRecords(const std::string& path) {
  std::map<std::string, Row> rows;
  SqliteDb db(path, SqliteDb::kExisting);
  EXPECT_TRUE(db.ok() && db.ReadUsers(rows)) << path << ": " << db.error();
  return rows;
}

// Members initialize in declaration order: db needs root and account, and folder needs db.
ToolScenario::ToolScenario(std::string tool)
    : account(AccountUnderTest()),
      db(root.DatabasePath(account)),
      folder(db.substr(0, db.rfind('/'))),
      tool_(std::move(tool)) {
  if (!LookUpIds(account, uid, gid)) uid = static_cast<uid_t>(-1);
}

testsupport::ToolOutcome ToolScenario::Tool(const std::vector<std::string>& args) const {
  return testsupport::RunTool(tool_, args, files.path() + "/run");
}

std::string KillAfter(const std::string& program, const std::vector<std::string>& args,
                      const std::string& scratch, std::chrono::microseconds delay) {
  const pid_t pid = testsupport::StartTool(program, args, scratch);
  if (pid < 0) return "not started: " + ReadFile(scratch + ".err");
  std::this_thread::sleep_for(delay);
  // Sent before the wait reaps the child, so a tool that has already exited keeps its pid and its
  // own status.
  kill(pid, SIGKILL);
  const testsupport::ToolOutcome outcome = testsupport::WaitForTool(pid, scratch);
  // SIGKILL is 9, so a killed tool shows as 137.
  if (outcome.status == 128 + SIGKILL) return "killed";
  return outcome.status == 0 ? "finished" : outcome.Describe();
}

}  // namespace reliability

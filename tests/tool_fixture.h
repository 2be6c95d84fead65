// The fixture of the tool's process tests (tool_*_test.cpp): a temporary
// preference root for the current account, the built tool (ORVADEVICEDB_TOOL)
// run with its output caught beside that root, a set-up database with
// records, and the lines of what it printed. Each test program includes it
// once.
#ifndef ORVADEVICEDB_TESTS_TOOL_FIXTURE_H_
#define ORVADEVICEDB_TESTS_TOOL_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace tooltest {

using Outcome = testsupport::ToolOutcome;

class ToolTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    account_ = testsupport::CurrentAccount();
    ASSERT_FALSE(account_.empty());
    // The tool's output goes outside the preference root, which some tests
    // replace or break.
    output_ = dir_ + "-output";
    ASSERT_EQ(mkdir(output_.c_str(), 0700), 0);
  }

  void TearDown() override {
    unlink((output_ + "/run.out").c_str());
    unlink((output_ + "/run.err").c_str());
    rmdir(output_.c_str());
    chmod(dir_.c_str(), 0700);
    TempDirTest::TearDown();
  }

  std::string Database() const { return dir_ + "/" + account_ + "/loginservice.db"; }

  // A set-up database with `count` records "id-0", "id-1", ...
  void SetUpRecords(int count) {
    SetUpDatabase();
    testsupport::SqliteDb db(Database());
    db.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      db.ExecBound(
          "INSERT INTO user (id, name, device) VALUES (?1, ?2, ?3)",
          {"id-" + std::to_string(i), "name of record " + std::to_string(i) + std::string(60, 'n'),
           "device " + std::string(40, 'd')});
    }
    db.Exec("COMMIT");
  }

  // Runs the tool with `args`; stdout and stderr go to files beside the
  // preference root (or stdout to `stdout_path`).
  Outcome Run(const std::vector<std::string>& args, const std::string& stdout_path = "") {
    return testsupport::RunTool(ORVADEVICEDB_TOOL, args, output_ + "/run", stdout_path);
  }

  static std::string Describe(const Outcome& o) {
    const auto cut = [](const std::string& text) {
      return text.size() <= 600 ? text : text.substr(0, 600) + "...";
    };
    return "status " + std::to_string(o.status) + "\nstdout: " + cut(o.out) + "\nstderr: " + o.err;
  }

  void SetUpDatabase() {
    const Outcome o = Run({"setup", account_});
    ASSERT_EQ(o.status, 0) << Describe(o);
  }

  // Makes the database anew with `pragma` run first, and the same schema
  // (as SQLite stores it), version and records, in WAL mode.
  void RemakeDatabase(const std::string& pragma) {
    testsupport::RemakeDatabase(Database(), Database(), pragma);
    testsupport::SqliteDb(Database()).Exec("PRAGMA journal_mode = WAL");
  }

  std::string account_;
  std::string output_;
};

// The lines of `text`.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testsupport::HasRawControl;

// The tool's own lines on standard error (the library's start with a
// source file name).
inline std::vector<std::string> ToolLines(const std::string& err) {
  std::vector<std::string> own;
  for (const std::string& line : Lines(err)) {
    if (line.rfind("orvadevicedb: ", 0) != 0) continue;
    const std::string rest = line.substr(14);
    if (rest.find(".cpp:") != std::string::npos && rest.find(' ') > rest.find(".cpp:")) continue;
    own.push_back(line);
  }
  return own;
}

}  // namespace tooltest

#endif  // ORVADEVICEDB_TESTS_TOOL_FIXTURE_H_

// Setup with a schema script that cannot be read as one, or that fails
// half-way. This program links a build of the library whose schema path
// points into the build tree (SCHEMA_UNDER_TEST), so that each case can put
// its own thing there. Setup fails with the runner's line and the handler's
// line, creates no table, and keeps every row of a database it was asked to
// bring up to date; with the real script back in place the next setup works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "orvadevicedb/setup.h"
#include "support.h"

namespace reliability {
namespace {

constexpr int kErrorPriority = 139;

using Script = ScriptCase;

class SchemaTest : public ::testing::TestWithParam<Script> {
 protected:
  void SetUp() override {
    const std::string script = SCHEMA_UNDER_TEST;
    folder_ = script.substr(0, script.rfind('/'));
    Clean();
    ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
    GetParam().make(script);
    account_ = GetParam().unprivileged && RunningAsRoot() ? "nobody" : CurrentAccount();
    ORVALoginService::DBSetupHandler handler(account_);  // makes the account's folder
    path_ = handler.db_path();
    ASSERT_FALSE(path_.empty());
  }
  void TearDown() override { Clean(); }

  void Clean() {
    std::string command = "rm -rf '" + folder_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  // Runs SetupDB as the case's account; -1 when it raised, else 0 or 1. The
  // log lines are checked in the same process.
  int Setup(const char* runner_message) {
    auto body = [&]() -> int {
      syslog_capture::Take();
      bool result;
      try {
        result = ORVALoginService::DBSetupHandler(account_).SetupDB();
      } catch (const std::exception&) {
        return 30;
      }
      if (result) return 31;
      const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
      const size_t expected = runner_message[0] != '\0' ? 2 : 1;
      if (lines.size() != expected) return 32;
      for (const syslog_capture::Line& line : lines) {
        if (line.priority != kErrorPriority) return 33;
      }
      if (expected == 2 && lines[0].text.find(runner_message) == std::string::npos) return 34;
      if (lines.back().text.find("version handler 1 failed, db upgrade abort") ==
          std::string::npos) {
        return 35;
      }
      return 0;
    };
    if (account_ == CurrentAccount()) return body();
    const int status =
        RunInChild([&]() -> int { return DropPrivilegesTo(account_) ? body() : 36; });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }

  PreferenceRoot root_;
  std::string folder_;
  std::string account_;
  std::string path_;
};

TEST_P(SchemaTest, SetupFailsWithItsLinesAndCreatesNothing) {
  EXPECT_EQ(Setup(GetParam().message), 0)
      << "30 raised, 31 true, 32 line count, 33 priority, 34 runner line, 35 handler line";
  SqliteDb db(path_, SqliteDb::kExisting);
  EXPECT_EQ(db.Version(), -1) << "a failed setup left a version";
  std::map<std::string, Row> rows;
  EXPECT_FALSE(db.ReadUsers(rows)) << "a failed setup left the table user";
}

TEST_P(SchemaTest, SetupOfAnOldDatabaseKeepsItsRowsThenWorksWithTheRealScript) {
  {
    // A database of version 0: SetupDB runs the creation handler over it.
    std::string command = "sqlite3 '" + path_ +
                          "' \"CREATE TABLE config (key TEXT PRIMARY KEY, value INTEGER);"
                          " INSERT INTO config VALUES ('version', 0);"
                          " CREATE TABLE user (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
                          " device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0,"
                          " mtime BIGINT NOT NULL DEFAULT 0);"
                          " INSERT INTO user (id, name, device) VALUES ('old', 'kept', 'kept');\"";
    ASSERT_EQ(system(command.c_str()), 0);
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(LookUpIds(account_, uid, gid));
    ASSERT_EQ(chown(path_.c_str(), uid, gid), 0);
  }
  EXPECT_EQ(Setup(GetParam().message), 0);
  {
    SqliteDb db(path_, SqliteDb::kExisting);
    EXPECT_EQ(db.Version(), 0);
    std::map<std::string, Row> rows;
    ASSERT_TRUE(db.ReadUsers(rows)) << db.error();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows["old"].name, "kept");
  }

  Clean();
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  std::string real;
  ASSERT_TRUE(ReadFile(REAL_SCHEMA, real));
  ASSERT_TRUE(WriteFile(SCHEMA_UNDER_TEST, real));
  ORVALoginService::DBSetupHandler handler(account_);
  ASSERT_TRUE(handler.SetupDB()) << syslog_capture::Describe(syslog_capture::Take());
  SqliteDb db(path_, SqliteDb::kExisting);
  EXPECT_EQ(db.Version(), 1);
  std::map<std::string, Row> rows;
  ASSERT_TRUE(db.ReadUsers(rows)) << db.error();
  EXPECT_EQ(rows.count("old"), 1u) << "the upgrade lost a row";
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SchemaTest,
    ::testing::ValuesIn(UnreadableScripts(
        {// The first statements succeed and the last fails: none is kept.
         Script{"FailsHalfWay", "failed: near \"THIS\": syntax error", false,
                [](const std::string& path) {
                  WriteFile(
                      path,
                      "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value INTEGER);\n"
                      "INSERT OR REPLACE INTO config (key, value) VALUES ('version', 1);\n"
                      "CREATE TABLE IF NOT EXISTS user (id TEXT PRIMARY KEY, name TEXT);\n"
                      "DELETE FROM user;\n"
                      "THIS IS NOT SQL;\n");
                }}})),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability

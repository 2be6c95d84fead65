// The orvadevicedb tool as a process: each subcommand's output, error lines
// and exit status, run on a temporary preference root for the current
// account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/sqlite_db.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ToolTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    account_ = testsupport::CurrentAccount();
    ASSERT_FALSE(account_.empty());
  }

  // Runs the tool with `args`; stdout and stderr go to files in the folder.
  Outcome Run(const std::vector<std::string>& args) {
    const std::string out_path = Path("stdout");
    const std::string err_path = Path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> all{ORVADEVICEDB_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome outcome{-1, "", ""};
    const int rc = posix_spawn(&pid, ORVADEVICEDB_TOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot run " << ORVADEVICEDB_TOOL;
      return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = Read(out_path);
    outcome.err = Read(err_path);
    return outcome;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
    return value;
  }

  static std::string Describe(const Outcome& o) {
    return "status " + std::to_string(o.status) + "\nstdout: " + o.out + "\nstderr: " + o.err;
  }

  void SetUpDatabase() {
    const Outcome o = Run({"setup", account_});
    ASSERT_EQ(o.status, 0) << Describe(o);
  }

  std::string account_;
};

TEST_F(ToolTest, Setup_PathAndVersion) {
  Outcome o = Run({"setup", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "");
  o = Run({"path", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, dir_ + "/" + account_ + "/loginservice.db\n");
  o = Run({"version", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "1\n");
  o = Run({"setup", account_});
  EXPECT_EQ(o.status, 0) << "a second setup " << Describe(o);
}

TEST_F(ToolTest, List_EmptyIsAnEmptyArray) {
  SetUpDatabase();
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "[]\n");
}

TEST_F(ToolTest, Records_AddListGetUpdateRemoveClear) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "Alice Example", "phone-1"}).status, 0);
  ASSERT_EQ(Run({"add", account_, "bob", "Bob \"B\" Example", "tablet-7"}).status, 0);

  Outcome o = Run({"list", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value list = Parse(o.out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "alice");
  EXPECT_EQ(list[1]["name"], "Bob \"B\" Example");
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "without --pretty the JSON is one line";

  o = Run({"get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value entry = Parse(o.out);
  ASSERT_TRUE(entry.isObject());
  EXPECT_EQ(entry["name"], "Alice Example");
  EXPECT_EQ(entry["device"], "phone-1");
  EXPECT_TRUE(entry["ctime"].isInt64());
  const Json::Int64 mtime = entry["mtime"].asInt64();

  o = Run({"update", account_, "alice", "Alice Renamed", "phone-2"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  entry = Parse(Run({"get", account_, "alice"}).out);
  EXPECT_EQ(entry["name"], "Alice Renamed");
  EXPECT_EQ(entry["mtime"].asInt64(), mtime) << "without --mtime the stored one stays";

  o = Run({"update", account_, "alice", "Alice", "phone-3", "--mtime", "1700000000"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  o = Run({"--pretty", "get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_NE(o.out.find("\n  \"mtime\" : 1700000000"), std::string::npos) << o.out;
  EXPECT_EQ(Parse(o.out)["device"], "phone-3");

  o = Run({"list", "--pretty", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_NE(o.out.find("\n  {"), std::string::npos) << "--pretty indents\n" << o.out;
  EXPECT_EQ(Parse(o.out).size(), 2u);

  ASSERT_EQ(Run({"remove", account_, "bob"}).status, 0);
  list = Parse(Run({"list", account_}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "alice");

  ASSERT_EQ(Run({"clear", account_}).status, 0);
  EXPECT_EQ(Run({"list", account_}).out, "[]\n");
}

TEST_F(ToolTest, Failures_ExitOneWithTheirLines) {
  Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("run `orvadevicedb setup " + account_ + "` first"), std::string::npos)
      << Describe(o);
  EXPECT_FALSE(std::ifstream(dir_ + "/" + account_ + "/loginservice.db").good())
      << "a record command must not create the database";

  o = Run({"list", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("unknown account 'no-such-account-orva'"), std::string::npos) << Describe(o);
  o = Run({"setup", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);

  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "A", "d"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", account_, "zzz"},
        std::vector<std::string>{"update", account_, "zzz", "n", "d"},
        std::vector<std::string>{"remove", account_, "zzz"}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    EXPECT_NE(o.err.find("no record with id 'zzz'"), std::string::npos) << Describe(o);
    EXPECT_EQ(o.out, "");
  }

  o = Run({"add", account_, "alice", "again", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Failed to insert user."), std::string::npos) << Describe(o);
  o = Run({"add", account_, "", "empty id", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Input data is not valid."), std::string::npos) << Describe(o);
}

// A setup that fails: `prepare` makes what it finds at the database path;
// `lines` are in its standard error, with ACCOUNT standing for the account.
struct FailedSetupCase {
  const char* label;
  std::function<void(const std::string& path)> prepare;
  std::vector<std::string> lines;
};

void PrintTo(const FailedSetupCase& c, std::ostream* out) { *out << c.label; }

class ToolFailedSetupTest : public ToolTest,
                            public ::testing::WithParamInterface<FailedSetupCase> {};

TEST_P(ToolFailedSetupTest, FailedSetup_ExitsOneWithItsLines) {
  Outcome o = Run({"path", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  const std::string path = o.out.substr(0, o.out.size() - 1);
  GetParam().prepare(path);

  o = Run({"setup", account_});
  EXPECT_EQ(o.status, 1) << "a failed setup is no usage error\n" << Describe(o);
  EXPECT_EQ(o.out, "");
  for (std::string line : GetParam().lines) {
    const std::string::size_type at = line.find("ACCOUNT");
    if (at != std::string::npos) line.replace(at, 7, account_);
    EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << Describe(o);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Setups, ToolFailedSetupTest,
    ::testing::Values(
        // An index named "user" makes the schema script's last statement fail.
        FailedSetupCase{"SchemaScriptFails",
                        [](const std::string& path) {
                          testsupport::SqliteDb(path).Exec(
                              "CREATE TABLE t (x); CREATE INDEX user ON t (x)");
                        },
                        {"version handler 1 failed, db upgrade abort",
                         "orvadevicedb: setting up the database of 'ACCOUNT' failed\n"}},
        FailedSetupCase{"DirectoryAtThePath",
                        [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
                        {"orvadevicedb: database error: ", "it is not a regular file\n"}}),
    [](const ::testing::TestParamInfo<FailedSetupCase>& info) { return info.param.label; });

TEST_F(ToolTest, Usage_ExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate", account_},
      {"list"},
      {"get", account_},
      {"add", account_, "id", "name"},
      {"list", account_, "extra"},
      {"--bogus", "list", account_},
      {"list", "--mtime", "5", account_},
      {"update", account_, "a", "n", "d", "--mtime", "soon"},
      {"update", account_, "a", "n", "d", "--mtime"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome o = Run(args);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(o.status, 2) << joined << Describe(o);
    EXPECT_FALSE(o.err.empty()) << joined;
    EXPECT_EQ(o.out, "") << joined;
  }
}

TEST_F(ToolTest, Help_ForTheToolAndEachCommand) {
  Outcome o = Run({"--help"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out.rfind("usage: orvadevicedb", 0), 0u) << o.out;
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"setup", "ACCOUNT"},
      {"path", "ACCOUNT"},
      {"version", "ACCOUNT"},
      {"list", "ACCOUNT"},
      {"get", "ACCOUNT ID"},
      {"add", "ACCOUNT ID NAME DEVICE"},
      {"update", "ACCOUNT ID NAME DEVICE [--mtime N]"},
      {"remove", "ACCOUNT ID"},
      {"clear", "ACCOUNT"}};
  for (const auto& command : commands) {
    EXPECT_NE(o.out.find("  " + command.first + " " + command.second), std::string::npos)
        << command.first;
    const Outcome own = Run({command.first, "--help"});
    EXPECT_EQ(own.status, 0) << command.first << Describe(own);
    EXPECT_EQ(
        own.out.rfind(
            "usage: orvadevicedb [--pretty] " + command.first + " " + command.second + "\n", 0),
        0u)
        << own.out;
  }
  o = Run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string("orvadevicedb ") + ORVADEVICEDB_VERSION + "\n");
}

}  // namespace

// The orvadevicedb tool as a process: each subcommand's output, error lines
// and exit status, run on a temporary preference root for the current
// account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/damage.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "tool_timeout.h"

namespace {

using Outcome = testsupport::ToolOutcome;

// Drives the orvadevicedb program as a child process and checks its exit status, standard output
// and standard error. The fixture gives a test a temporary preference root, dir_, and a folder
// beside it for the captured output; Run starts the tool and hands back an Outcome. Tests usually
// let the tool's own setup command build a database, then alter it behind the tool's back with
// SqliteDb or plain file calls, and run the tool again. Where a test needs another root it changes
// ORVA_PREFERENCE_ROOT in its own environment, which the child inherits. Tests that need root or
// another account skip themselves when they cannot have it.
class ToolTest : public testsupport::TempDirTest {
 protected:
  // The base goes first because output_ is built from its dir_. A fatal assertion here keeps the
  // test's body from running, but googletest still calls TearDown.
  void SetUp() override {
    TempDirTest::SetUp();
    account_ = testsupport::CurrentAccount();
    // An empty name would turn Database() into dir_ followed by "//loginservice.db" and give the
    // tool an empty ACCOUNT argument, so the tests would fail for reasons that have nothing to do
    // with them.
    ASSERT_FALSE(account_.empty());
    // The tool's output goes outside the preference root, which some tests
    // replace or break.
    output_ = dir_ + "-output";
    // mkdir fails when the folder is already there, so output left by an earlier run can't be
    // taken for this test's output.
    ASSERT_EQ(mkdir(output_.c_str(), 0700), 0);
  }

  // The two unlinks name the files that a run with the prefix output_ + "/run" leaves; they must
  // come before rmdir, which removes an empty folder only. Their results are ignored because a
  // test may have skipped before it ran anything. Tests that let another account in set the root's
  // mode to 0755, so it is put back to 0700 before the base cleans up.
  void TearDown() override {
    unlink((output_ + "/run.out").c_str());
    unlink((output_ + "/run.err").c_str());
    rmdir(output_.c_str());
    chmod(dir_.c_str(), 0700);
    TempDirTest::TearDown();
  }

  // The path for the current account only, whether or not the file exists. Tests that run for
  // "nobody" build their own path from dir_ and that name.
  std::string Database() const { return dir_ + "/" + account_ + "/loginservice.db"; }

  // A set-up database with `count` records "id-0", "id-1", ...
  void SetUpRecords(int count) {
    // Setup runs through the tool, so the schema is the one the tool makes; the records then go in
    // by SQL. When the database already exists, setup leaves it usable and the new rows are added
    // to it, so a caller that repeats this must delete the old rows or the file first, or the ids
    // collide.
    SetUpDatabase();
    testsupport::SqliteDb db(Database());
    // One transaction for all the inserts: without it each row would be a commit of its own, which
    // the caller that asks for 100000 records would pay for. With a count of 0 the transaction is
    // simply empty.
    db.Exec("BEGIN");
    for (int i = 0; i < count; ++i) {
      // The padding makes the table span many pages: 300 records hold 39,080 bytes of text in
      // these three columns, more than nine pages of 4096 bytes, so the tests that overwrite page
      // 5, 7 or 8 hit something. ctime and mtime are not given and take the schema's defaults.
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
    // Every call shares the one prefix output_ + "/run", so a test that runs the tool several
    // times must keep the returned Outcome and not go back to the files. With "/dev/full" as
    // stdout_path the same call tests a failing standard output.
    return testsupport::RunTool(ORVADEVICEDB_TOOL, args, output_ + "/run", stdout_path);
  }

  // Text for assertion messages. Standard error is shown whole because it says what went wrong;
  // standard output may be a list of thousands of records and is cut.
  static std::string Describe(const Outcome& o) {
    // Cuts by bytes: 600 bytes pass unchanged, 601 become 600 and "...". A multi-byte character at
    // the border may be split, which matters little in a failure message.
    const auto cut = [](const std::string& text) {
      return text.size() <= 600 ? text : text.substr(0, 600) + "...";
    };
    return "status " + std::to_string(o.status) + "\nstdout: " + cut(o.out) + "\nstderr: " + o.err;
  }

  // ASSERT_ needs a function that returns void, and it leaves only this helper; the calling test
  // goes on with the failure recorded.
  void SetUpDatabase() {
    const Outcome o = Run({"setup", account_});
    ASSERT_EQ(o.status, 0) << Describe(o);
  }

  // Makes the database anew with `pragma` run first, and the same schema
  // (as SQLite stores it), version and records, in WAL mode.
  void RemakeDatabase(const std::string& pragma) {
    // The qualified name is needed: inside this member the bare name would find the member itself.
    // Source and target are the same path, so the file is replaced where it stands. Settings that
    // SQLite fixes when a database is first written, such as the text encoding, can be changed
    // only in this way.
    testsupport::RemakeDatabase(Database(), Database(), pragma);
    testsupport::SqliteDb(Database()).Exec("PRAGMA journal_mode = WAL");
  }

  std::string account_;
  std::string output_;
};

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  // getline makes no extra line for a final newline: "" gives no lines, "a\n" gives one, and
  // "a\n\nb" gives three with the empty one kept. Tests that count lines rely on this.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testsupport::HasRawControl;

// The tool's own lines on standard error (the library's start with a
// source file name).
std::vector<std::string> ToolLines(const std::string& err) {
  std::vector<std::string> own;
  for (const std::string& line : Lines(err)) {
    // rfind with position 0 matches at the start only, so this is a prefix test; lines without the
    // tool's prefix are dropped.
    if (line.rfind("orvadevicedb: ", 0) != 0) continue;
    // 14 is the length of "orvadevicedb: ", twelve letters, a colon and a space. It must change
    // together with the prefix above.
    const std::string rest = line.substr(14);
    // A library line has ".cpp:" before its first space, so "a.cpp:12 Failed" is dropped, while
    // "cannot open a.cpp: gone" is kept because its first space comes earlier. A rest without any
    // space but with ".cpp:" is dropped too, since npos is greater than any position.
    if (rest.find(".cpp:") != std::string::npos && rest.find(' ') > rest.find(".cpp:")) continue;
    own.push_back(line);
  }
  return own;
}

// Checks the basic contract: setup is silent on standard output, and path and version print
// exactly one line each, so that a script can take the output as it is.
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
  // Setup may be repeated: on a database that already has its schema and version it has to succeed
  // again, and other tests lean on that when they call it in a loop.
  o = Run({"setup", account_});
  EXPECT_EQ(o.status, 0) << "a second setup " << Describe(o);
}

// Compares the whole output, so an empty table must print an array and a newline, not null and not
// nothing; a reader of the JSON can then treat no records like any other number of them.
TEST_F(ToolTest, List_EmptyIsAnEmptyArray) {
  SetUpDatabase();
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out, "[]\n");
}

// Takes two records through every record command in turn. Each step relies on the state the one
// before it left, so the order of the steps is part of the test.
TEST_F(ToolTest, Records_AddListGetUpdateRemoveClear) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "Alice Example", "phone-1"}).status, 0);
  ASSERT_EQ(Run({"add", account_, "bob", "Bob \"B\" Example", "tablet-7"}).status, 0);

  Outcome o = Run({"list", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value list = testsupport::ParseJson(o.out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 2u);
  // Alice comes before Bob both by id and by the order of adding, so these checks hold the list to
  // an order without saying which of the two makes it.
  EXPECT_EQ(list[0]["id"], "alice");
  EXPECT_EQ(list[1]["name"], "Bob \"B\" Example");
  // find gives the first newline and size - 1 is the last character; when they are equal, the only
  // newline is the one that ends the output.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "without --pretty the JSON is one line";

  o = Run({"get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  Json::Value entry = testsupport::ParseJson(o.out);
  ASSERT_TRUE(entry.isObject());
  EXPECT_EQ(entry["name"], "Alice Example");
  EXPECT_EQ(entry["device"], "phone-1");
  // ctime has to be a JSON number that fits 64 bits, not a string of digits.
  EXPECT_TRUE(entry["ctime"].isInt64());
  // Kept for the comparison after the update below, which gives no --mtime. The value itself is
  // not checked, as the test did not set it.
  const Json::Int64 mtime = entry["mtime"].asInt64();

  o = Run({"update", account_, "alice", "Alice Renamed", "phone-2"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  entry = testsupport::ParseJson(Run({"get", account_, "alice"}).out);
  EXPECT_EQ(entry["name"], "Alice Renamed");
  EXPECT_EQ(entry["mtime"].asInt64(), mtime) << "without --mtime the stored one stays";

  o = Run({"update", account_, "alice", "Alice", "phone-3", "--mtime", "1700000000"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  o = Run({"--pretty", "get", account_, "alice"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // The leading newline and two spaces prove the indentation, and " : " is how JsonCpp's styled
  // output separates a name from its value. Searching for this text tells the pretty form from the
  // one-line form, which parsing could not.
  EXPECT_NE(o.out.find("\n  \"mtime\" : 1700000000"), std::string::npos) << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out)["device"], "phone-3");

  // Here --pretty follows the command, while the get above has it in front: both places must work.
  o = Run({"list", "--pretty", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_NE(o.out.find("\n  {"), std::string::npos) << "--pretty indents\n" << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out).size(), 2u);

  ASSERT_EQ(Run({"remove", account_, "bob"}).status, 0);
  list = testsupport::ParseJson(Run({"list", account_}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "alice");

  ASSERT_EQ(Run({"clear", account_}).status, 0);
  EXPECT_EQ(Run({"list", account_}).out, "[]\n");
}

// A caller that can set up no database for the account (neither root nor
// the account itself) is told who can, not to run what it cannot.
TEST_F(ToolTest, Check_OfAnotherAccount_SaysWhoCanSetItUp) {
  // Only root can drop to another account, and the account has to exist; otherwise the case cannot
  // be made and the test is skipped.
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "needs root to run the tool as nobody";
  }
  // The output cannot go to output_, which belongs to root with mode 0700: once the child has
  // become nobody it could not create run.out there. So it gets a folder of its own under /tmp.
  char made[] = "/tmp/orvadevicedb-as-nobody-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string scratch = made;
  // mkdtemp makes the folder with mode 0700; opening it up lets nobody write the tool's output in
  // it.
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  // The privileges are dropped in a child, so the test process stays root and can read and remove
  // the files afterwards. The child returns the tool's status as its own; 100 stands for a failed
  // drop and so cannot be taken for the expected 1.
  const int status = testsupport::RunInChild([&] {
    if (!testsupport::DropPrivilegesTo("nobody")) return 100;
    return testsupport::RunTool(ORVADEVICEDB_TOOL, {"check", "root"}, scratch + "/run").status;
  });
  ASSERT_TRUE(WIFEXITED(status)) << testsupport::DescribeStatus(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string report = testsupport::ReadFile(scratch + "/run.out");
  EXPECT_NE(report.find("root can run `orvadevicedb setup root`"), std::string::npos) << report;
  // The search starts with the colon so that it finds only the plain advice ": run ...". The
  // accepted wording, "root can run ...", does not contain it.
  EXPECT_EQ(report.find(": run `orvadevicedb setup"), std::string::npos)
      << "nobody was told to run a setup it cannot run:\n"
      << report;
  for (const char* file : {"/run.out", "/run.err"}) std::remove((scratch + file).c_str());
  rmdir(scratch.c_str());
}

// A file of the account's tables, no `config`, whose table's pages are out
// of order: setup refuses it and leaves it as it was, and check says that
// a backup is the way out, not setup. As root for the account "nobody" and
// as "nobody" itself (as the caller for itself without root).
TEST_F(ToolTest, DamagedFileWithoutConfig_SetupRefusesAndCheckSaysRestore) {
  struct Runner {
    const char* label;
    bool as_account;
  };
  // As root the account is nobody and the same damage is tried twice, once by root on the
  // account's behalf and once by the account itself. Without root there is one runner, the current
  // account.
  const bool root = geteuid() == 0;
  if (root && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  const std::string account = root ? "nobody" : account_;
  const std::vector<Runner> runners =
      root ? std::vector<Runner>{{"root for nobody", false}, {"nobody itself", true}}
           : std::vector<Runner>{{"the account itself", false}};
  // The runner that becomes nobody has to pass through dir_ to reach its folder, so the root is
  // opened for search.
  if (root) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  const std::string folder = dir_ + "/" + account;
  const std::string db_path = folder + "/loginservice.db";
  // Where the account's run of the tool leaves its output.
  char made[] = "/tmp/orvadevicedb-as-account-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string scratch = made;
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  // Every runner gets a newly built and newly damaged file, so what the first one did cannot
  // affect the second.
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.label);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Fifty rows of 100 characters are 5000 characters, more than one page of 4096 bytes holds, so
    // the table t gets a root page with several children, whose order can then be swapped. The
    // file has neither `config` nor `user`.
    testsupport::SqliteDb(db_path).Exec(
        "CREATE TABLE t (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
        " INSERT INTO t SELECT printf('%0100d', i) FROM n");
    std::string why;
    // why receives the reason when the damage could not be done. The test must stop then, since
    // setup would be meeting an undamaged file and the checks below would mislead.
    ASSERT_TRUE(testsupport::SwapRootChildren(db_path, "t", 100, why)) << why;
    // Root built the folder and the file, so both are given to nobody here; otherwise the tool
    // would find files of another owner and report that instead of the damage.
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(chown(db_path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Taken after the damage and the change of owner, so that any later difference is the tool's
    // doing.
    const std::string before = testsupport::ReadFile(db_path);
    // Gives both runners the same interface. For the account the tool runs in a child that dropped
    // its privileges, and since nothing in that child's memory comes back, the Outcome is put
    // together again from its exit status and the two files in scratch.
    const auto run = [&](const std::vector<std::string>& args) {
      if (!runner.as_account) return Run(args);
      const int status = testsupport::RunInChild([&] {
        if (!testsupport::DropPrivilegesTo("nobody")) return 100;
        return testsupport::RunTool(ORVADEVICEDB_TOOL, args, scratch + "/run").status;
      });
      Outcome o;
      // A child that did not end by itself counts as 128, which no check below expects, so a crash
      // cannot pass for a refusal.
      o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      o.out = testsupport::ReadFile(scratch + "/run.out");
      o.err = testsupport::ReadFile(scratch + "/run.err");
      return o;
    };

    const Outcome setup = run({"setup", account});
    EXPECT_EQ(setup.status, 1) << Describe(setup);
    EXPECT_NE(setup.err.find("which fails SQLite's quick check: On tree page"), std::string::npos)
        << Describe(setup);
    EXPECT_NE(setup.err.find("restore the database from a backup"), std::string::npos)
        << Describe(setup);
    // EXPECT_TRUE of a comparison rather than EXPECT_EQ, which would print the binary contents of
    // both files on failure.
    EXPECT_TRUE(testsupport::ReadFile(db_path) == before) << "setup changed the file";
    // Also proves that no -journal, -wal or -shm was left beside the refused file.
    EXPECT_EQ(testsupport::ListDir(folder), std::vector<std::string>{"loginservice.db"});

    const Outcome check = run({"check", account});
    EXPECT_EQ(check.status, 1) << Describe(check);
    const Json::Value report = testsupport::ParseJson(check.out);
    // way_out is what a program can act on, and the line on standard error says the same to a
    // person; both have to point to the backup.
    EXPECT_EQ(report["way_out"], "restore") << check.out;
    EXPECT_NE(check.err.find("the database is damaged: restore it from a backup"),
              std::string::npos)
        << Describe(check);
    EXPECT_EQ(check.out.find("run `orvadevicedb setup"), std::string::npos)
        << "check sent the caller to a setup that refuses the file: " << check.out;
  }
  std::filesystem::remove_all(scratch);
}

// A sound database has no way out to take.
TEST_F(ToolTest, Check_SoundDatabase_NoWayOut) {
  SetUpDatabase();
  const Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  // isNull is true for a null member and for one that is not there, so either form of "nothing to
  // do" passes.
  EXPECT_TRUE(testsupport::ParseJson(o.out)["way_out"].isNull()) << o.out;
}

// A table changed to hold a column of another type: SOCI's row conversion
// raises std::bad_cast, and the tool says what that means.
TEST_F(ToolTest, ColumnOfAnotherType_NamedNotShownAsATypeName) {
  SetUpRecords(1);
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, "
          "device TEXT NOT NULL, ctime TEXT, mtime BIGINT);"
          "INSERT INTO user VALUES ('1', 'n', 'd', 'not a time', 5)");
  // list and get both turn rows into records, by different commands, so both have to give the
  // explanation. The row was stored with the id '1' for the get.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, {"get", account_, "1"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_NE(o.err.find("a column of the table 'user' holds values of another type"),
              std::string::npos)
        << Describe(o);
  }
}

// Controls that JSON lets stand but a terminal acts on (DEL, a C1 CSI, a
// right-to-left override) are printed escaped; the JSON's value is the same.
TEST_F(ToolTest, TerminalControls_PrintedEscapedInJson) {
  SetUpDatabase();
  // The literal is in pieces because a hex escape takes every hex digit that follows: "\x7fb"
  // would be one escape, while "\x7f" "b" is DEL and then the letter b. The same goes for the d at
  // the end.
  const std::string id =
      "a\x7f"
      "b\xc2\x9b[2Jc\xe2\x80\xae"
      "d";
  ASSERT_EQ(Run({"add", account_, id, "n", "d"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, {"get", account_, id}}) {
    const Outcome o = Run(args);
    ASSERT_EQ(o.status, 0) << Describe(o);
    // The output is searched as raw bytes, before any parsing, because parsing would turn the
    // escapes back into the characters.
    for (const char* raw : {"\x7f", "\xc2\x9b", "\xe2\x80\xae"}) {
      EXPECT_EQ(o.out.find(raw), std::string::npos) << "a terminal control printed as it is";
    }
    const Json::Value printed = testsupport::ParseJson(o.out);
    // list prints an array and get a single object, so the record is taken from whichever came.
    // Once parsed, the id must equal what was added: the escaping changes how it is printed, not
    // its value.
    EXPECT_EQ((printed.isArray() ? printed[0] : printed)["id"].asString(), id);
  }
}

// Collects the failures that are about data or accounts and not about how the tool was called;
// they end with 1, while usage errors end with 2.
TEST_F(ToolTest, Failures_ExitOneWithTheirLines) {
  Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("run `orvadevicedb setup " + account_ + "` first"), std::string::npos)
      << Describe(o);
  // An ifstream does not create files, so a stream that is not good means that the failed list
  // left no database behind.
  EXPECT_FALSE(std::ifstream(dir_ + "/" + account_ + "/loginservice.db").good())
      << "a record command must not create the database";

  // An unknown account is refused before any folder comes into play, by a record command and by
  // setup alike.
  o = Run({"list", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("unknown account 'no-such-account-orva'"), std::string::npos) << Describe(o);
  o = Run({"setup", "no-such-account-orva"});
  EXPECT_EQ(o.status, 1) << Describe(o);

  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "alice", "A", "d"}).status, 0);
  // Each command has the right number of arguments and names an id that is not stored. Standard
  // output must stay empty, so a caller can't take anything there for a record.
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
  // The library writes its own line about the failed insert as well; ToolLines drops that one, and
  // the tool has to add exactly one line, which names the id and the reason.
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: adding record 'alice' failed: the id is taken"})
      << Describe(o);
  // A table of another definition refuses the insert of a new id by a
  // constraint of its own: that is no taken id.
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL "
          "UNIQUE, device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, "
          "mtime BIGINT NOT NULL DEFAULT 0); INSERT INTO user (id, name, device) "
          "VALUES ('alice', 'A', 'd')");
  // 'bob' is a new id, but its name 'A' is the same as alice's, and the rebuilt table wants names
  // to be unique. The insert therefore fails by a constraint other than the primary key, and the
  // tool must not claim that the id is taken.
  o = Run({"add", account_, "bob", "A", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Failed to insert user.: UNIQUE constraint failed: user.name"),
            std::string::npos)
      << Describe(o);
  EXPECT_EQ(ToolLines(o.err), std::vector<std::string>{"orvadevicedb: adding record 'bob' "
                                                       "failed: see the error above"})
      << Describe(o);
  // An empty argument still counts as an argument, so the usage check passes and the refusal comes
  // later: exit status 1, not 2.
  o = Run({"add", account_, "", "empty id", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("Input data is not valid."), std::string::npos) << Describe(o);
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: adding a record failed: the id is empty"})
      << Describe(o);
}

// A setup that fails: `prepare` makes what it finds at the database path;
// `lines` are in its standard error, with ACCOUNT standing for the account.
struct FailedSetupCase {
  // Doubles as the last part of the test's name, so it may hold only letters, digits and
  // underscores, as googletest demands of such names.
  const char* label;
  // Gets the path that the tool's path command printed. It runs in the test's process before setup
  // and may put anything at or beside that path.
  std::function<void(const std::string& path)> prepare;
  std::vector<std::string> lines;
};

// googletest finds this by argument-dependent lookup and uses it to print the parameter, so it has
// to be in the same namespace as the type. Without it a failure would show the bytes of the
// struct.
void PrintTo(const FailedSetupCase& c, std::ostream* out) { *out << c.label; }

class ToolFailedSetupTest : public ToolTest,
                            public ::testing::WithParamInterface<FailedSetupCase> {};

TEST_P(ToolFailedSetupTest, FailedSetup_ExitsOneWithItsLines) {
  // Asking for the path first also leaves the account's folder in place, which prepare needs for
  // creating things inside it.
  Outcome o = Run({"path", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // Takes off the newline that ends the printed path.
  const std::string path = o.out.substr(0, o.out.size() - 1);
  GetParam().prepare(path);

  o = Run({"setup", account_});
  EXPECT_EQ(o.status, 1) << "a failed setup is no usage error\n" << Describe(o);
  EXPECT_EQ(o.out, "");
  // The line is copied, not referenced, because the placeholder is replaced in it.
  for (std::string line : GetParam().lines) {
    const std::string::size_type at = line.find("ACCOUNT");
    // 7 is the length of "ACCOUNT". Only the first placeholder of a line is replaced, which is
    // enough for the cases here, as none has more than one.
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
                          // Opening the path creates the database. SQLite keeps tables and indexes
                          // in one set of names, so the schema's table `user` cannot be created
                          // beside this index.
                          testsupport::SqliteDb(path).Exec(
                              "CREATE TABLE t (x); CREATE INDEX user ON t (x)");
                        },
                        {"failed: there is already an index named user\n",
                         "version handler 1 failed, db upgrade abort\n",
                         "orvadevicedb: setting up the database of 'ACCOUNT' failed: see the error "
                         "above\n"}},
        FailedSetupCase{"DirectoryAtThePath",
                        [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
                        {"orvadevicedb: setting up the database of 'ACCOUNT' failed: ",
                         "/loginservice.db' is not a regular file (database error: Cannot open "
                         "database ",
                         "it is not a regular file)\n"}},
        // SQLite says only "unable to open database file"; the tool names
        // the link, which check reports too.
        FailedSetupCase{"JournalIsALink",
                        [](const std::string& path) {
                          // The link leads nowhere, which shows that the refusal is for being a
                          // link and does not depend on what is at its other end.
                          ASSERT_EQ(symlink("/nowhere", (path + "-journal").c_str()), 0);
                        },
                        {"orvadevicedb: setting up the database of 'ACCOUNT' failed: '",
                         "/loginservice.db-journal' is a symbolic link, and a database is never "
                         "opened through one (database error: Cannot open database ",
                         "/loginservice.db\": its -journal file is a symbolic link)\n"}}),
    [](const ::testing::TestParamInfo<FailedSetupCase>& info) { return info.param.label; });

// A setup that a link at the -journal kept from filling the database leaves
// it empty: the commands after it name the link instead of sending the user
// back to setup alone, and check names it first.
TEST_F(ToolTest, EmptyDatabaseLeftBySetup_NamesWhatKeepsSetupFromIt) {
  const std::string journal = Database() + "-journal";
  // Run for its effect: the account's folder has to exist before a link can be put in it.
  ASSERT_EQ(Run({"path", account_}).status, 0);
  ASSERT_EQ(symlink("/nowhere", journal.c_str()), 0);
  ASSERT_EQ(Run({"setup", account_}).status, 1);
  struct stat st {};
  // The case needs the empty file that the failed setup leaves. If there is none, or it has
  // content, there is nothing to test, and the test is skipped rather than failed.
  if (stat(Database().c_str(), &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << "the library no longer leaves an empty database behind";
  }
  const std::string cause =
      "'" + journal + "' is a symbolic link, and a database is never opened through one";
  // A reader, the version query and a writer must all give the same single line: the empty file,
  // the cause, and the two steps in the order they have to be taken.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, std::vector<std::string>{"version", account_},
        std::vector<std::string>{"add", account_, "a", "n", "d"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    EXPECT_EQ(ToolLines(o.err), std::vector<std::string>{"orvadevicedb: the database '" +
                                                         Database() + "' is empty: " + cause +
                                                         "; mend that, then run "
                                                         "`orvadevicedb setup " +
                                                         account_ + "`"})
        << args[0] << " " << Describe(o);
  }
  Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["files"]["journal"]["type"], "symbolic link") << o.out;
  // The count is asserted first so that the indexes below exist. The link must come before the
  // empty file, since it has to be mended before another setup can work.
  ASSERT_EQ(report["problems"].size(), 2u) << o.out;
  EXPECT_EQ(report["problems"][0], "the -journal file '" + journal + "' is a symbolic link");
  EXPECT_EQ(report["problems"][1], "the database file '" + Database() +
                                       "' is empty: mend the problem above, then run "
                                       "`orvadevicedb setup " +
                                       account_ + "`");

  // With the link gone the same command must drop the cause from its message and send the user
  // straight to setup.
  ASSERT_EQ(unlink(journal.c_str()), 0);
  o = Run({"list", account_});
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: the database '" + Database() +
                                     "' is empty: run `orvadevicedb setup " + account_ + "`"})
      << Describe(o);
  // Proves that the advice holds: setup fills the empty file and the account then has a working,
  // empty database.
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  EXPECT_EQ(Run({"list", account_}).out, "[]\n");
}

TEST_F(ToolTest, Usage_ExitTwo) {
  // Calls that are wrong in themselves: nothing at all, an unknown command or option, too few or
  // too many arguments, an option that the command does not take (--mtime for list, --pretty for
  // setup, which prints no JSON), a bad or missing value, and --version together with anything
  // else. No database exists here, so status 2 also shows that the arguments are judged first.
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
      {"--pretty", "setup", account_},
      {"--version", "list"},
      {"--version", "--pretty"},
      {"list", "--version"},
  };
  for (const std::vector<std::string>& args : cases) {
    const Outcome o = Run(args);
    // Only for the messages: it tells which of the calls failed.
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
  // Texts that the general help must contain: both forms of an option, the environment variable
  // and the default root it replaces.
  for (const char* mention :
       {"-h, --help", "--mtime=N", "ORVA_PREFERENCE_ROOT", "/var/lib/orva/preferences", "  --  "}) {
    EXPECT_NE(o.out.find(mention), std::string::npos) << "--help mentions " << mention;
  }
  for (const std::string& line : Lines(o.out)) {
    // size counts bytes, which equals columns as long as the help is plain ASCII.
    EXPECT_LE(line.size(), 80u) << "a line of --help is wider than 80 columns: " << line;
  }
  EXPECT_EQ(o.out.find("_ids"), std::string::npos) << "the completion's helper is internal";
  struct CommandCase {
    std::string name;
    std::string arguments;
    // Whether the command prints JSON, and so whether its usage line offers --pretty.
    bool json;
  };
  // The arguments are compared with the help text word for word, so a command whose arguments
  // change has to change here too.
  const std::vector<CommandCase> commands = {
      {"setup", "ACCOUNT", false},
      {"path", "ACCOUNT", false},
      {"version", "ACCOUNT", false},
      {"check", "ACCOUNT", true},
      {"list", "ACCOUNT", true},
      {"get", "ACCOUNT ID", true},
      {"add", "ACCOUNT ID NAME DEVICE", false},
      {"update", "ACCOUNT ID NAME DEVICE [--mtime N]", false},
      {"remove", "ACCOUNT ID", false},
      {"clear", "ACCOUNT", false},
      {"recover", "ACCOUNT [--no-keep]", true}};
  for (const CommandCase& command : commands) {
    EXPECT_NE(o.out.find("  " + command.name + " " + command.arguments), std::string::npos)
        << command.name;
    const Outcome own = Run({command.name, "--help"});
    EXPECT_EQ(own.status, 0) << command.name << Describe(own);
    // Builds the first line that is expected: for get it is "usage: orvadevicedb [--pretty] get
    // ACCOUNT ID", and for path, which prints no JSON, "usage: orvadevicedb path ACCOUNT". The
    // newline is part of the match, so nothing may follow on that line.
    EXPECT_EQ(
        own.out.rfind(std::string("usage: orvadevicedb ") + (command.json ? "[--pretty] " : "") +
                          command.name + " " + command.arguments + "\n",
                      0),
        0u)
        << own.out;
    // The short option is also given before the command here, so this covers both the spelling and
    // the place.
    EXPECT_EQ(Run({"-h", command.name}).out, own.out) << "-h is --help";
  }
  o = Run({"--version"});
  EXPECT_EQ(o.status, 0);
  // Uses the constant ORVADEVICEDB_VERSION, so a new version needs no change in this test.
  EXPECT_EQ(o.out, std::string("orvadevicedb ") + ORVADEVICEDB_VERSION + "\n");
}

using testsupport::OverwritePage;

// A function returning void, as ASSERT_ requires, which lets the table of damages below call it in
// a plain lambda.
void Truncate(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); }

// A damaged database must never look like a short or empty answer: each
// command that reads what was damaged exits 1 with one line of its own and
// prints nothing on standard output.
TEST_F(ToolTest, DamagedDatabase_ReadsExitOne) {
  // One kind of damage and the commands that must fail on it. Commands that are not in `failing`
  // are not run, so the table makes no claim about them.
  struct Damage {
    const char* name;
    std::function<void(const std::string&)> apply;
    std::vector<std::string> failing;  // of list, get, version
  };
  // With a lost version row only `version` is listed: the records do not depend on it. A missing
  // `user` table is the opposite case, listed for list and get.
  const std::vector<Damage> damages = {
      {"page 5 random", [](const std::string& p) { OverwritePage(p, 5); }, {"list"}},
      {"page 7 random", [](const std::string& p) { OverwritePage(p, 7); }, {"list"}},
      {"page 8 random", [](const std::string& p) { OverwritePage(p, 8); }, {"list"}},
      {"truncated to 3 pages",
       [](const std::string& p) { Truncate(p, 3 * 4096); },
       {"list", "get"}},
      {"user table dropped",
       [](const std::string& p) { testsupport::SqliteDb(p).Exec("DROP TABLE user"); },
       {"list", "get"}},
      {"version row deleted",
       [](const std::string& p) {
         testsupport::SqliteDb(p).Exec("DELETE FROM config WHERE key = 'version'");
       },
       {"version"}},
      {"version NULL",
       [](const std::string& p) {
         testsupport::SqliteDb(p).Exec("UPDATE config SET value = NULL WHERE key = 'version'");
       },
       {"version"}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    SetUpRecords(300);
    damage.apply(Database());
    for (const std::string& command : damage.failing) {
      std::vector<std::string> args{command, account_};
      // id-299 was inserted last, so its row is at the end of the table, in the part that cutting
      // the file to 3 pages takes away. With an early id the row might still be there.
      if (command == "get") args.push_back("id-299");
      const Outcome o = Run(args);
      EXPECT_EQ(o.status, 1) << command << " " << Describe(o);
      EXPECT_EQ(o.out, "") << command;
      // The library may log lines of its own; the tool adds exactly one, so the user gets one
      // explanation and not a series.
      EXPECT_EQ(ToolLines(o.err).size(), 1u) << command << " " << Describe(o);
      if (command == "version") {
        EXPECT_EQ(ToolLines(o.err),
                  std::vector<std::string>{"orvadevicedb: no version stored: run `orvadevicedb "
                                           "setup " +
                                           account_ + "`"})
            << Describe(o);
      }
    }
    // check must find every kind of damage in the table, including those that only one of the
    // other commands would meet.
    const Outcome check = Run({"check", account_});
    EXPECT_EQ(check.status, 1) << "check " << Describe(check);
    // The next round must start without the damaged file, or its setup would run on it instead of
    // making a new one.
    unlink(Database().c_str());
  }
}

// Every write to standard output is checked, the final flush included.
TEST_F(ToolTest, FullStandardOutput_ExitsOne) {
  SetUpRecords(3);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_},
        std::vector<std::string>{"get", account_, "id-1"},
        std::vector<std::string>{"version", account_}, std::vector<std::string>{"path", account_},
        std::vector<std::string>{"check", account_}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--version"}}) {
    // Writing to /dev/full fails with ENOSPC, though opening it works. Short output such as the
    // version's "1\n" stays in the stream's buffer until the end, so its failure shows up only if
    // the last flush is checked as well.
    const Outcome o = Run(args, "/dev/full");
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    EXPECT_NE(o.err.find("orvadevicedb: cannot write to standard output: No space left on device"),
              std::string::npos)
        << args[0] << " " << Describe(o);
  }
}

// Text that is not valid UTF-8 is refused on the way in and printed with
// U+FFFD (and a warning) on the way out, so the output is always UTF-8.
TEST_F(ToolTest, InvalidUtf8_RefusedOnAddShownAsReplacement) {
  SetUpDatabase();
  // Each call has one bad argument, and id, name and device all get their turn: a byte that UTF-8
  // does not use, a lead byte without its continuation, an overlong form and a surrogate. The
  // status is 2, as the fault is in the argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", account_, "id\xff", "n", "d"},
        std::vector<std::string>{"add", account_, "x", "bad \xc3\x28", "d"},
        std::vector<std::string>{"add", account_, "x", "n", "overlong \xc0\xaf"},
        std::vector<std::string>{"add", account_, "x", "surrogate \xed\xa0\x80", "d"}}) {
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << Describe(o);
    EXPECT_NE(o.err.find("is not valid UTF-8"), std::string::npos) << Describe(o);
    // The message has to quote the bad argument in an escaped form; copying its bytes would bring
    // the bad text to the terminal after all.
    EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
  }
  ASSERT_EQ(Run({"add", account_, "x", "Zoë ✓", "d"}).status, 0) << "valid UTF-8 is stored";
  EXPECT_EQ(Run({"update", account_, "x", "\xfe", "d"}).status, 2);
  // Shows two things at once: the valid text came back unchanged, and the refused update did not
  // touch the record.
  EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "x"}).out)["name"], "Zoë ✓");

  // The tool would refuse this record, so it is put in by SQL, as another program might have
  // stored it. Its id and name are invalid, its device is not.
  testsupport::SqliteDb(Database())
      .ExecBound("INSERT INTO user (id, name, device) VALUES (?1, ?2, ?3)", {"raw\xff",
                                                                             "ab\xff"
                                                                             "c",
                                                                             "ok"});
  // Here an invalid argument must be accepted: it is the only way to ask for a record whose stored
  // id is invalid.
  Outcome o = Run({"get", account_, "raw\xff"});
  ASSERT_EQ(o.status, 0) << Describe(o);
  const Json::Value entry = testsupport::ParseJson(o.out);
  // EF BF BD is U+FFFD in UTF-8; the one bad byte becomes one replacement character and the
  // letters around it stay.
  EXPECT_EQ(entry["name"],
            "ab\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(entry["id"], "raw\xEF\xBF\xBD");
  EXPECT_EQ(entry["device"], "ok");
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("orvadevicedb: warning: record 'raw\\xFF': its name is not valid UTF-8"),
            std::string::npos)
      << Describe(o);
  o = Run({"list", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  EXPECT_EQ(testsupport::ParseJson(o.out).size(), 2u);
  // Two warnings, for the id and the name of the inserted record. The record x and the valid
  // device give none.
  EXPECT_EQ(Lines(o.err).size(), 2u) << "one warning for each member: " << Describe(o);

  // The paths in check's report, too.
  const std::string odd_root = dir_ + "/root\xff";
  ASSERT_EQ(mkdir(odd_root.c_str(), 0700), 0);
  // Changes the environment of the test process, which the tool started next inherits. The new
  // root holds no folder for the account, so check exits 1 whatever it does with the bytes.
  setenv("ORVA_PREFERENCE_ROOT", odd_root.c_str(), 1);
  o = Run({"check", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_EQ(o.out.find('\xff'), std::string::npos) << o.out;
  // In the JSON the bad byte becomes U+FFFD, while messages on standard error escape it, so
  // neither stream carries the byte itself.
  EXPECT_EQ(testsupport::ParseJson(o.out)["preference_root"], dir_ + "/root\xEF\xBF\xBD");
  EXPECT_NE(o.err.find("orvadevicedb: warning: the report holds paths that are not valid UTF-8"),
            std::string::npos)
      << Describe(o);
  EXPECT_EQ(o.err.find('\xff'), std::string::npos) << "messages escape the byte: " << o.err;
}

TEST_F(ToolTest, Mtime_OutOfRangeAndNotAWholeNumber) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  struct MtimeCase {
    std::string text;
    std::string wording;  // empty: accepted
  };
  // Any minus sign before digits counts as out of range, even "-0". The upper limit is tried from
  // both sides: 9223372036854775807 is the largest 64-bit signed number and is accepted, one more
  // is refused. Spaces, a plus sign, an exponent and a hex prefix are refused, so only plain
  // digits pass.
  const std::vector<MtimeCase> cases = {
      {"-1", "is out of range"},
      {"-5", "is out of range"},
      {"-0", "is out of range"},
      {"-00", "is out of range"},
      {"9223372036854775808", "is out of range"},
      {"99999999999999999999", "is out of range"},
      {"soon", "is not a whole number"},
      {"", "is not a whole number"},
      {" 5", "is not a whole number"},
      {"5 ", "is not a whole number"},
      {"+5", "is not a whole number"},
      {"1e3", "is not a whole number"},
      {"0x10", "is not a whole number"},
      {"0", ""},
      {"9223372036854775807", ""},
  };
  for (const MtimeCase& c : cases) {
    // Both spellings of the option have to agree. For the empty text this means an empty argument
    // after --mtime in one case and nothing after the equals sign in the other.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update", account_, "a", "n", "d", "--mtime", c.text},
          std::vector<std::string>{"update", account_, "a", "n", "d", "--mtime=" + c.text}}) {
      const Outcome o = Run(args);
      if (c.wording.empty()) {
        EXPECT_EQ(o.status, 0) << "'" << c.text << "' " << Describe(o);
        // Compared as text, so the largest value can't lose digits in a conversion to a smaller or
        // floating type.
        EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "a"}).out)["mtime"].asString(),
                  c.text);
        continue;
      }
      EXPECT_EQ(o.status, 2) << "'" << c.text << "' " << Describe(o);
      // Only the first line is fixed, so lines after it are left open. The range is added to the
      // message only when the number is out of it, since for "soon" it would not help.
      EXPECT_EQ(Lines(o.err).at(0),
                "orvadevicedb: --mtime: '" + c.text + "' " + c.wording +
                    (c.wording == "is out of range" ? " (0 to 9223372036854775807)" : ""))
          << Describe(o);
    }
  }
}

// --mtime once: a second one is refused, not taken over the first.
TEST_F(ToolTest, Mtime_GivenTwice_UsageError) {
  SetUpDatabase();
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  // Stores 5, a value that none of the refused calls uses. Had the first or the second --mtime
  // been taken, the final check would find 6 or 7.
  ASSERT_EQ(Run({"update", account_, "a", "n", "d", "--mtime", "5"}).status, 0);
  // Two separate arguments, two with an equals sign, and a mixture; in the last one both values
  // are the same and it is refused all the same.
  const std::vector<std::vector<std::string>> cases = {
      {"--mtime", "6", "--mtime", "7"},
      {"--mtime=6", "--mtime=7"},
      {"--mtime", "6", "--mtime=6"},
  };
  for (const std::vector<std::string>& options : cases) {
    std::vector<std::string> args{"update", account_, "a", "n", "d"};
    args.insert(args.end(), options.begin(), options.end());
    const Outcome o = Run(args);
    EXPECT_EQ(o.status, 2) << options[0] << " " << options[1] << " " << Describe(o);
    EXPECT_EQ(Lines(o.err).at(0), "orvadevicedb: --mtime is given more than once") << Describe(o);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(testsupport::ParseJson(Run({"get", account_, "a"}).out)["mtime"], 5)
        << "the record was changed";
  }
}

// Ids and values reach the terminal escaped in the tool's messages.
TEST_F(ToolTest, ControlCharacters_EscapedInMessages) {
  SetUpDatabase();
  // Holds an escape sequence that would set the window title, one that clears the screen, a
  // newline, a tab, a carriage return, a C1 control and a direction override. The literal is split
  // after \x9b because the 1 that follows is a hex digit and would be read into the escape.
  const std::string hostile =
      "\x1b]0;owned\x07\x1b[2J\ntwo\tlines\r\xc2\x9b"
      "1m\xe2\x80\xae";
  const std::string shown = "'\\x1B]0;owned\\x07\\x1B[2J\\ntwo\\tlines\\r\\u009B1m\\u202E'";
  // This first add succeeds: the id is valid UTF-8, and control characters are allowed in stored
  // data. It is also what makes the second add below fail as a duplicate.
  ASSERT_EQ(Run({"add", account_, hostile, "n", "d"}).status, 0);
  // Each call fails in its own way, so each brings the text into a different message: a taken id,
  // a missing record (the added x makes the id unknown), an unknown command, an unknown option and
  // an unknown account.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", account_, hostile, "n", "d"},
        std::vector<std::string>{"get", account_, hostile + "x"},
        std::vector<std::string>{"remove", account_, hostile + "x"},
        std::vector<std::string>{"update", account_, hostile + "x", "n", "d"},
        std::vector<std::string>{"frob" + hostile}, std::vector<std::string>{"--frob" + hostile},
        std::vector<std::string>{"list", "no-such-account" + hostile}}) {
    const Outcome o = Run(args);
    EXPECT_NE(o.status, 0) << Describe(o);
    EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
    // Searched for by themselves in addition to HasRawControl, as these two are sequences of
    // several bytes above ASCII.
    EXPECT_EQ(o.err.find("\xc2\x9b"), std::string::npos) << Describe(o);
    EXPECT_EQ(o.err.find("\xe2\x80\xae"), std::string::npos) << Describe(o);
    const bool shows_the_id =
        args[0] == "add" || args[0] == "get" || args[0] == "remove" || args[0] == "update";
    if (shows_the_id) {
      EXPECT_NE(o.err.find(shown.substr(0, shown.size() - 1)), std::string::npos) << Describe(o);
    }
  }
}

// The library's lines, which the tool copies to standard error, quote
// SQLite's message, and SQLite's message the account's schema: a column
// whose name holds terminal controls is shown escaped.
TEST_F(ToolTest, LibraryLinesOnStandardError_SchemaTextEscaped) {
  SetUpDatabase();
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL,"
          " device TEXT NOT NULL, ctime BIGINT NOT NULL DEFAULT 0, mtime BIGINT NOT NULL DEFAULT 0,"
          " \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\" INT DEFAULT 0,"
          " UNIQUE (name, \"\x1b]0;owned\x07\x1b[2J\xc2\x9b\"));"
          "INSERT INTO user (id, name, device) VALUES ('u0', 'n', 'd')");
  // The new row has the name 'n' like the row that is there, and the strangely named column
  // defaults to 0 in both, so the pair breaks the UNIQUE rule. SQLite then names both columns in
  // its message, which is how the controls get into the library's line.
  const Outcome o = Run({"add", account_, "u1", "n", "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(
      o.err.find("UNIQUE constraint failed: user.name, user.\\x1B]0;owned\\x07\\x1B[2J\\u009B"),
      std::string::npos)
      << Describe(o);
  EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
  EXPECT_EQ(o.err.find("\xc2\x9b"), std::string::npos) << Describe(o);
}

// What the library raises quotes SQLite's message, which quotes the
// schema's names: it comes escaped, and is shown escaped once.
TEST_F(ToolTest, LibraryErrorOnStandardError_SchemaTextEscapedOnce) {
  SetUpDatabase();
  // With writable_schema on, SQLite lets the schema table be written directly. The row describes a
  // table whose root page is 999, which this small database does not have, so the next program to
  // load the schema fails with a message that quotes the table's name.
  testsupport::SqliteDb(Database())
      .Exec(
          "PRAGMA writable_schema = ON;"
          "INSERT INTO sqlite_master VALUES ('table', '\x1b[2J\xc2\x9b', '\x1b[2J\xc2\x9b', 999,"
          " 'CREATE TABLE \"\x1b[2J\xc2\x9b\" (x)')");
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("database error: Cannot use database \"" + Database() +
                       "\": malformed database schema (\\x1B[2J\\u009B) - invalid rootpage"),
            std::string::npos)
      << Describe(o);
  // A second pass of escaping would double the backslashes, so two of them before x1B give it
  // away.
  EXPECT_EQ(o.err.find("\\\\x1B"), std::string::npos) << "escaped twice: " << Describe(o);
  EXPECT_FALSE(HasRawControl(o.err)) << Describe(o);
}

// A preference folder that cannot be had is explained by its real cause.
// A limit of the system that the tool meets (set in its process with
// setrlimit) ends it with exit status 1 and the limit named: never a
// signal (SIGXFSZ at the file size limit), never another cause (an empty
// path, a read-only database, "database error").
TEST_F(ToolTest, SystemLimits_NamedAsTheCauseNeverASignal) {
  // One run of the tool under one limit of the system: how many records to prepare, the arguments,
  // and the texts that standard error must hold.
  struct LimitCase {
    const char* name;
    int resource;
    unsigned long limit;
    // 0 still sets up the database, only without records.
    int records;  // set up before the run
    std::vector<std::string> args;
    std::vector<std::string> causes;  // on standard error (the library's line, the tool's)
    // The command may also work under the limit (how many descriptors a
    // session takes at once depends on its locking mode); then it must
    // have done its work, with nothing on standard error.
    bool may_work = false;
  };
  const std::string big_name(100 * 1024, 'n');  // below the 128 KiB an argument may take
  // Descriptors 0 to 2 are the standard streams, so a limit of 4 leaves one to the tool and a
  // limit of 5 leaves two: enough to get past the folder's lookup but perhaps not through opening
  // the database. The name of 102,400 bytes cannot fit a file held to 49,152. 100000 records are
  // more than 12 MB of text, to be held in an address space of 128 MiB.
  const std::vector<LimitCase> cases = {
      {"file size, at the commit",
       RLIMIT_FSIZE,
       48 * 1024,
       0,
       {"add", account_, "x", big_name, "d"},
       {"Failed to commit transaction: disk I/O error (extended result code 778, system error "
        "27: File too large)"}},
      {"descriptors, at the folder's lookup",
       RLIMIT_NOFILE,
       4,
       0,
       {"list", account_},
       {" Failed to get preference folder: Too many open files\n",
        "orvadevicedb: no preference folder for '" + account_ +
            "': the platform could not look the folder up: Too many open files\n"}},
      {"descriptors, at the database's open",
       RLIMIT_NOFILE,
       5,
       0,
       {"list", account_},
       {"unable to open database file (extended result code 14, system error 24: Too many open "
        "files)"},
       true},
      {"descriptors, at the database's open, for a change",
       RLIMIT_NOFILE,
       5,
       0,
       {"add", account_, "x", "n", "d"},
       {"unable to open database file (extended result code 14, system error 24: Too many open "
        "files)"},
       true},
      {"address space, for a long list",
       RLIMIT_AS,
       128ul << 20,
       100000,
       {"list", account_},
       {"orvadevicedb: out of memory: "}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of address space at the start: under an
    // address-space cap the tool cannot even begin.
    if (c.resource == RLIMIT_AS) continue;
#endif
    // Repeated in every round on the same database. That works because setup may be repeated and
    // each round ends by deleting the records.
    SetUpRecords(c.records);
    // The limit is for the tool's process only; the preparation above and the queries below run
    // without it.
    const Outcome o = testsupport::RunToolUnderLimit(ORVADEVICEDB_TOOL, c.args, output_ + "/run",
                                                     c.resource, c.limit);
    if (c.may_work && o.status == 0) {
      EXPECT_EQ(o.err, "") << Describe(o);
      testsupport::SqliteDb db(Database());
      // If the add worked, its record must be there; for list the count of 'x' is 0. Success under
      // the limit counts only when the work was really done.
      EXPECT_EQ(db.Int("SELECT COUNT(*) FROM user WHERE id = 'x'"), c.args[0] == "add" ? 1 : 0);
      db.Exec("DELETE FROM user");
      continue;
    }
    EXPECT_EQ(o.status, 1) << Describe(o);
    const std::vector<std::string> own = ToolLines(o.err);
    EXPECT_EQ(own.size(), 1u) << Describe(o);
    for (const std::string& cause : c.causes) {
      EXPECT_NE(o.err.find(cause), std::string::npos) << cause << "\n" << Describe(o);
    }
    // Wordings that would blame something other than the limit, or show the raw name of a C++
    // exception.
    for (const char* other : {"empty path", "readonly", "std::bad_alloc"}) {
      EXPECT_EQ(o.err.find(other), std::string::npos) << other << "\n" << Describe(o);
    }
    testsupport::SqliteDb db(Database());
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM user WHERE id = 'x'"), 0) << "a failed add was stored";
    // Leaves an empty table, so that the next round's records do not collide with these and a list
    // reads its own records only.
    db.Exec("DELETE FROM user");
  }
}

// As root: the empty folder of root's that a setup kept by a descriptor
// limit leaves is not blamed on its owner when the limit is met again (the
// limit is named), and the next setup gives it to the account.
TEST_F(ToolTest, FolderLeftByADescriptorLimit_LimitNamedThenGivenBySetup) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string folder = dir_ + "/nobody";
  // Sets up by hand the state that such a setup leaves, so the test does not depend on the moment
  // at which a limit would strike.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);  // root's, empty: what the limit left
  // Both commands meet the limit on the folder of root's. The owner is checked after each, as
  // neither may hand the folder over or blame it.
  for (const char* command : {"setup", "list"}) {
    SCOPED_TRACE(command);
    const Outcome o = testsupport::RunToolUnderLimit(ORVADEVICEDB_TOOL, {command, "nobody"},
                                                     output_ + "/run", RLIMIT_NOFILE, 5);
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_EQ(ToolLines(o.err),
              std::vector<std::string>{"orvadevicedb: no preference folder for 'nobody': the "
                                       "platform could not look the folder up: Too many open "
                                       "files"})
        << Describe(o);
    EXPECT_EQ(testsupport::OwnerOf(folder), 0u);
  }
  // Without the limit, and as root, setup takes the empty folder, gives it to nobody and finishes.
  const Outcome o = Run({"setup", "nobody"});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(testsupport::OwnerOf(folder), nobody->pw_uid);
  std::filesystem::remove_all(folder);
}

TEST_F(ToolTest, NoPreferenceFolder_CauseNamed) {
  struct FolderCase {
    const char* name;
    // Creates what the case needs below dir_; several cases need nothing, since the account or the
    // root in the same entry is already the fault.
    std::function<void()> prepare;  // runs with the root at dir_
    std::string account;
    std::string root;  // ORVA_PREFERENCE_ROOT for the tool
    std::string cause;
  };
  // 1100 characters for the last part alone are more than the 1023 that the whole path may have.
  // The folder is never created, as the length has to be reported by itself; the expected number
  // adds one for the slash and then the account's length.
  const std::string long_root = dir_ + "/" + std::string(1100, 'r');
  const std::vector<FolderCase> cases = {
      {"unknown account", [] {}, "no-such-account-orva", dir_,
       "unknown account 'no-such-account-orva'"},
      {"not an account name", [] {}, "..", dir_, "'..' is not an account name"},
      {"missing root", [] {}, account_, dir_ + "/missing/deeper",
       "the preference root '" + dir_ + "/missing/deeper' does not exist"},
      {"root is a file", [&] { testsupport::WriteFile(dir_ + "/file", "x"); }, account_,
       dir_ + "/file", "the preference root '" + dir_ + "/file' is not a folder"},
      {"folder is a link",
       [&] {
         ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/" + account_).c_str()), 0);
       },
       account_, dir_, "the preference folder '" + dir_ + "/" + account_ + "' is a symbolic link"},
      {"folder is a file", [&] { testsupport::WriteFile(dir_ + "/" + account_, "x"); }, account_,
       dir_, "the preference folder '" + dir_ + "/" + account_ + "' is not a folder"},
      {"path too long", [] {}, account_, long_root,
       "the preference folder path is " + std::to_string(long_root.size() + 1 + account_.size()) +
           " bytes long, more than the 1023 the platform allows"},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    setenv("ORVA_PREFERENCE_ROOT", c.root.c_str(), 1);
    // setup, list and path all need the folder and must explain its absence in the same words, so
    // the message may not depend on the command.
    for (const char* command : {"setup", "list", "path"}) {
      const Outcome o = Run({command, c.account});
      EXPECT_EQ(o.status, 1) << command << " " << Describe(o);
      EXPECT_EQ(ToolLines(o.err),
                std::vector<std::string>{"orvadevicedb: no preference folder for " +
                                         std::string("'") + c.account + "': " + c.cause})
          << command << " " << Describe(o);
    }
    // Points the tool back at dir_ and empties dir_, because cases reuse the same names: a link
    // left at the account's folder would be in the way of the case that puts a file there.
    setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
    for (const std::string& name : testsupport::ListDir(dir_)) {
      const std::string path = dir_ + "/" + name;
      // unlink takes files and removes links themselves, not what they lead to. It fails on a
      // folder, which is then removed with its contents.
      if (unlink(path.c_str()) != 0) std::filesystem::remove_all(path);
    }
  }
}

// As root: the platform names no folder of someone else's, and the tool
// says whose it is; an empty one of root's is given to the account.
TEST_F(ToolTest, PreferenceFolderOfSomeoneElse_Named) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Any uid that is neither root's nor nobody's will do; the second number is for a system on
  // which nobody has the first.
  const uid_t stranger = nobody->pw_uid == 12345 ? 12346 : 12345;
  struct FolderCase {
    const char* name;
    std::string account;
    uid_t owner;
    bool empty;
    std::string cause;  // empty: the folder is named
  };
  // The three refused folders belong to a stranger or are root's with something in them. Only an
  // empty folder of root's may pass to the account, as nothing in it could belong to anybody.
  const std::vector<FolderCase> cases = {
      {"another uid's", account_, stranger, true,
       "belongs to uid " + std::to_string(stranger) + ", not to the account '" + account_ + "'"},
      {"root's, not empty", "nobody", 0, false, "belongs to uid 0, not to the account 'nobody'"},
      {"another uid's, for nobody", "nobody", stranger, true,
       "belongs to uid " + std::to_string(stranger) + ", not to the account 'nobody'"},
      {"root's, empty", "nobody", 0, true, ""},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ + "/" + c.account;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (!c.empty) {
      // Makes the folder not empty. It has to be written before the chown below, which then leaves
      // the folder with the wanted owner.
      ASSERT_TRUE(testsupport::WriteFile(folder + "/someone's", "x"));
    }
    ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
    const Outcome o = Run({"path", c.account});
    if (c.cause.empty()) {
      EXPECT_EQ(o.status, 0) << Describe(o);
      EXPECT_EQ(o.out, folder + "/loginservice.db\n");
    } else {
      EXPECT_EQ(o.status, 1) << Describe(o);
      EXPECT_EQ(ToolLines(o.err),
                std::vector<std::string>{"orvadevicedb: no preference folder for '" + c.account +
                                         "': the preference folder '" + folder + "' " + c.cause})
          << Describe(o);
      // A refusal must not have side effects: the folder keeps the owner that the case gave it.
      EXPECT_EQ(testsupport::OwnerOf(folder), c.owner) << "the folder was given away";
    }
    std::filesystem::remove_all(folder);
  }
}

TEST_F(ToolTest, EmptyPreferenceRootVariable_SaysTheDefaultIsUsed) {
  struct stat st {};
  // The expected message says that the default root does not exist, so on a host that has the
  // folder the test would not apply.
  if (stat("/var/lib/orva", &st) == 0) GTEST_SKIP() << "/var/lib/orva exists on this host";
  // Set but empty is different from not set: the tool uses the default root and has to say why, or
  // the user would wonder where the path came from.
  setenv("ORVA_PREFERENCE_ROOT", "", 1);
  const Outcome o = Run({"list", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("the preference root '/var/lib/orva/preferences' does not exist "
                       "(ORVA_PREFERENCE_ROOT is empty, so the default root is used)"),
            std::string::npos)
      << Describe(o);
}

// A folder on the way to the database that is a symbolic link is named,
// instead of SQLite's "unable to open database file".
TEST_F(ToolTest, LinkOnTheWay_Named) {
  ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
  // The target is relative to the folder of the link, so both roots below are the same folder
  // under two names, one of them through the link.
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  setenv("ORVA_PREFERENCE_ROOT", (dir_ + "/link").c_str(), 1);
  const std::string cause = "'" + dir_ +
                            "/link' is a symbolic link, and a database is never opened "
                            "through one";
  Outcome o = Run({"setup", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  ASSERT_EQ(ToolLines(o.err).size(), 1u) << Describe(o);
  EXPECT_NE(ToolLines(o.err)[0].find(cause), std::string::npos) << Describe(o);

  // Sets the database up through the real path. It then exists and works, so when the commands
  // below fail through the link, the link is the only reason.
  setenv("ORVA_PREFERENCE_ROOT", (dir_ + "/real").c_str(), 1);
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  setenv("ORVA_PREFERENCE_ROOT", (dir_ + "/link").c_str(), 1);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_}, std::vector<std::string>{"get", account_, "a"},
        std::vector<std::string>{"add", account_, "a", "n", "d"},
        std::vector<std::string>{"clear", account_}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    ASSERT_EQ(ToolLines(o.err).size(), 1u) << args[0] << " " << Describe(o);
    EXPECT_NE(ToolLines(o.err)[0].find(cause), std::string::npos) << args[0] << " " << Describe(o);
  }
}

// As root for an account whose folder it cannot enter.
TEST_F(ToolTest, AccountCannotEnterItsFolder_Named) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string folder = dir_ + "/nobody";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Mode 0 shuts nobody out, but root passes such checks by its privilege. The tool therefore has
  // to look at the folder from the account's side to find the cause.
  ASSERT_EQ(chmod(folder.c_str(), 0), 0);
  const Outcome o = Run({"setup", "nobody"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  ASSERT_EQ(ToolLines(o.err).size(), 1u) << Describe(o);
  EXPECT_EQ(ToolLines(o.err)[0].rfind("orvadevicedb: setting up the database of 'nobody' failed: "
                                      "the account 'nobody' cannot enter '" +
                                          folder + "'",
                                      0),
            0u)
      << Describe(o);
  // The refused setup must have left nothing in the folder. The test can list it in spite of its
  // mode because it runs as root.
  EXPECT_EQ(testsupport::ListDir(folder), std::vector<std::string>{});
}

TEST_F(ToolTest, Check_SoundDatabase) {
  SetUpRecords(4);
  // Listed before the run and compared at the end: check only reads, so it may not add even a
  // temporary file.
  const std::vector<std::string> before = testsupport::ListDir(dir_ + "/" + account_);
  const Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_EQ(o.err, "");
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["database"], Database());
  EXPECT_EQ(report["account"], account_);
  EXPECT_EQ(report["account_exists"], true);
  EXPECT_EQ(report["folder"]["mode"], "0700");
  EXPECT_EQ(report["folder"]["uid"].asUInt64(), geteuid());
  EXPECT_EQ(report["folder"]["account_can_enter"], true);
  EXPECT_EQ(report["folder"]["account_can_write"], true);
  EXPECT_EQ(report["files"]["database"]["links"], 1);
  EXPECT_EQ(report["files"]["database"]["type"], "file");
  EXPECT_EQ(report["files"]["wal"]["exists"], false);
  EXPECT_EQ(report["files"]["shm"]["exists"], false);
  EXPECT_EQ(report["version"], 1);
  // integrity_check reports a list of messages, and a sound database gives the single entry "ok".
  // The whole array is compared, so an additional message would fail the test.
  Json::Value ok(Json::arrayValue);
  ok.append("ok");
  EXPECT_EQ(report["integrity_check"], ok);
  EXPECT_EQ(report["records"], 4);
  EXPECT_EQ(report["schema_script"]["readable"], true);
  EXPECT_EQ(report["problems"].size(), 0u);
  EXPECT_EQ(report["sound"], true);
  EXPECT_EQ(testsupport::ListDir(dir_ + "/" + account_), before) << "check created a file";
}

// `check` on broken setups: exit 1, the first problem named, nothing made.
TEST_F(ToolTest, Check_BrokenSetups) {
  const std::string folder = dir_ + "/" + account_;
  struct CheckCase {
    const char* name;
    std::function<void()> prepare;
    std::string account;
    // A prefix, so that a case need not repeat a long ending such as a whole table definition.
    std::string problem;  // the start of the first problem
  };
  // Each entry builds its state from an empty root and names the first problem expected. The first
  // ones fail at the account, the folder or the files, the later ones at the schema, the version,
  // the way of storing and the records.
  const std::vector<CheckCase> cases = {
      {"unknown account", [] {}, "no-such-account-orva", "unknown account 'no-such-account-orva'"},
      {"no folder", [] {}, account_, "the preference folder '" + folder + "' does not exist"},
      {"no database", [&] { ASSERT_EQ(mkdir(folder.c_str(), 0700), 0); }, account_,
       "there is no database '" + Database() + "': run `orvadevicedb setup " + account_ + "`"},
      {"empty database",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         testsupport::WriteFile(Database(), "");
       },
       account_, "the database file '" + Database() + "' is empty"},
      {"database is a link",
       [&] {
         SetUpRecords(1);
         // The database is moved and linked back under its own name. Its contents are still good,
         // so the link is all that check can object to.
         ASSERT_EQ(rename(Database().c_str(), (dir_ + "/moved.db").c_str()), 0);
         ASSERT_EQ(symlink((dir_ + "/moved.db").c_str(), Database().c_str()), 0);
       },
       account_, "the database file '" + Database() + "' is a symbolic link"},
      {"database hard-linked",
       [&] {
         SetUpRecords(1);
         // The second name lies outside the account's folder; check can tell of it only by the
         // link count of the file.
         ASSERT_EQ(link(Database().c_str(), (dir_ + "/second-name").c_str()), 0);
       },
       account_, "the database file '" + Database() + "' has 2 hard links"},
      {"-wal is a link",
       [&] {
         SetUpRecords(1);
         ASSERT_EQ(symlink("/etc/passwd", (Database() + "-wal").c_str()), 0);
       },
       account_, "the -wal file '" + Database() + "-wal' is a symbolic link"},
      {"user table dropped",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("DROP TABLE user");
       },
       account_, "the database lacks the table 'user' of this build's schema"},
      // Tables and indexes that are not this build's: each named.
      {"user table of other columns",
       [&] {
         SetUpRecords(1);
         // The message quotes both definitions. The backslash and n in the expected text are two
         // characters, because line breaks in the build's own definition are shown escaped.
         testsupport::SqliteDb(Database()).Exec("DROP TABLE user; CREATE TABLE user(a,b)");
       },
       account_,
       "the database has the table 'user' as 'CREATE TABLE user(a,b)', which this build defines "
       "as 'CREATE TABLE user (\\n"},
      {"user table with a check",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database())
             .Exec(
                 "DROP TABLE user; CREATE TABLE user (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT "
                 "NULL CHECK(length(name) < 3), device TEXT NOT NULL, ctime BIGINT NOT NULL, "
                 "mtime BIGINT NOT NULL)");
       },
       account_,
       "cannot open the database of '" + account_ + "': Cannot use database \"" + Database() +
           "\": its schema holds code, which is never run: the table \"user\" has a CHECK "
           "constraint"},
      {"extra index",
       [&] {
         SetUpRecords(1);
         // An addition to the schema is reported just like something missing from it, even though
         // the records could be read all the same.
         testsupport::SqliteDb(Database()).Exec("CREATE INDEX by_name ON user (name)");
       },
       account_, "the database has the index 'by_name', which this build's schema does not have"},
      {"config table dropped",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("DROP TABLE config");
       },
       account_, "cannot read the version: no such table: config"},
      {"version row deleted",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("DELETE FROM config");
       },
       account_, "no version stored: run `orvadevicedb setup " + account_ + "`"},
      {"version NULL",
       [&] {
         SetUpRecords(1);
         // The row is there but holds no number, so this has to be worded differently from the
         // case before it, where no version is stored at all.
         testsupport::SqliteDb(Database()).Exec("UPDATE config SET value = NULL");
       },
       account_, "the stored version is not a whole number"},
      {"newer version",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("UPDATE config SET value = 7");
       },
       account_, "the stored version is 7; this build knows version 1"},
      // Stored otherwise than setup makes it, or values of another type:
      // the same problems as restore names.
      {"pages of 1024 bytes",
       [&] {
         SetUpRecords(1);
         // SQLite does not change the page size of a database in WAL mode, and on an existing one
         // a new size takes effect at the next VACUUM. So the mode goes to DELETE first, then the
         // size is set, VACUUM rebuilds the file, and WAL mode is turned on again.
         testsupport::SqliteDb(Database())
             .Exec(
                 "PRAGMA journal_mode = DELETE; PRAGMA page_size = 1024; VACUUM; "
                 "PRAGMA journal_mode = WAL");
       },
       account_, "the database has pages of 1024 bytes; setup makes pages of 4096 bytes"},
      {"auto_vacuum none",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("PRAGMA auto_vacuum = NONE; VACUUM");
       },
       account_, "the database has auto_vacuum 0 (none); setup makes auto_vacuum 1 (full)"},
      {"UTF-16 text",
       [&] {
         SetUpRecords(1);
         // SQLite fixes the text encoding when the database is created, so the file has to be
         // built anew and not altered.
         RemakeDatabase("PRAGMA encoding = 'UTF-16le'");
       },
       account_, "the database stores its text as UTF-16le; setup makes UTF-8"},
      {"ctime not a time",
       [&] {
         SetUpRecords(2);
         // id-1 is the second record inserted and so has rowid 2, the number in the message.
         // SQLite keeps text that is no number as text even in an integer column, so the update
         // goes through.
         testsupport::SqliteDb(Database())
             .Exec("UPDATE user SET ctime = 'not a time' WHERE id = 'id-1'");
       },
       account_, "the database has a record (rowid 2) whose ctime is text, not an integer"},
      {"mtime 1.5",
       [&] {
         SetUpRecords(1);
         testsupport::SqliteDb(Database()).Exec("UPDATE user SET mtime = 1.5");
       },
       account_,
       "the database has a record (rowid 1) whose mtime is a real number, not an integer"},
      {"blob id beside the text id",
       [&] {
         SetUpRecords(1);
         // X'3432' has the same bytes as '42' but is a blob, and SQLite treats the two as
         // different values, so the primary key allows both. After id-0 with rowid 1 and the text
         // id with 2, the blob is in rowid 3.
         testsupport::SqliteDb(Database())
             .Exec(
                 "INSERT INTO user (id, name, device) VALUES ('42', 'n', 'd'), (X'3432', 'n', "
                 "'d')");
       },
       account_, "the database has a record (rowid 3) whose id is a blob, not text"},
      {"page of random bytes",
       [&] {
         // 300 records, because with a single one the file would have no seventh page in use to
         // damage.
         SetUpRecords(300);
         OverwritePage(Database(), 7);
       },
       account_, "integrity_check"},
      {"not a database",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         testsupport::WriteFile(Database(), std::string(8192, 'x'));
       },
       account_,
       "cannot open the database of '" + account_ + "': Cannot use database \"" + Database() +
           "\": file is not a database"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Both listings are taken after prepare and before check, so what the case itself created is
    // not counted against the tool.
    const std::vector<std::string> root_before = testsupport::ListDir(dir_);
    const std::vector<std::string> folder_before = testsupport::ListDir(folder);
    const Outcome o = Run({"check", c.account});
    EXPECT_EQ(o.status, 1) << Describe(o);
    const Json::Value report = testsupport::ParseJson(o.out);
    EXPECT_EQ(report["sound"], false);
    ASSERT_GE(report["problems"].size(), 1u) << o.out;
    // A match at position 0 means that the first problem starts with the expected text; further
    // problems may follow it in the report.
    EXPECT_EQ(report["problems"][0].asString().rfind(c.problem, 0), 0u) << o.out;
    // The report holds all problems, standard error just the first, with the prefix "check: ".
    EXPECT_EQ(ToolLines(o.err),
              std::vector<std::string>{"orvadevicedb: check: " + report["problems"][0].asString()})
        << Describe(o);
    EXPECT_EQ(testsupport::ListDir(dir_), root_before) << "check made something in the root";
    EXPECT_EQ(testsupport::ListDir(folder), folder_before) << "check made a file";
    // Empties the root for the next case, including the files some cases put beside the account's
    // folder.
    for (const std::string& name : testsupport::ListDir(dir_)) {
      std::filesystem::remove_all(dir_ + "/" + name);
    }
  }
}

// Files that check finds unsound keep the database unopened, also where an
// open would succeed (an empty file is a database to SQLite; root opens a
// file of someone else's in its own folder): nothing of it is read.
TEST_F(ToolTest, Check_FilesFoundUnsound_DatabaseNeverOpened) {
  const std::string folder = dir_ + "/" + account_;
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> prepare;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"empty database", false,
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         ASSERT_TRUE(testsupport::WriteFile(Database(), ""));
       },
       "the database file '" + Database() + "' is empty"},
      {"database of another uid", true,
       [&] {
         // Only root may give a file away. Root could also open the file afterwards, so this case
         // shows that check stays away by its own decision and not for lack of permission.
         SetUpRecords(1);
         ASSERT_EQ(chown(Database().c_str(), 65534, 65534), 0);
       },
       "the database file '" + Database() + "' belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    c.prepare();
    const Outcome o = Run({"check", account_});
    EXPECT_EQ(o.status, 1) << Describe(o);
    const Json::Value report = testsupport::ParseJson(o.out);
    ASSERT_GE(report["problems"].size(), 1u) << o.out;
    EXPECT_EQ(report["problems"][0].asString().rfind(c.problem, 0), 0u) << o.out;
    // integrity_check is filled in from the opened database, so null here is the sign that it was
    // not opened.
    EXPECT_TRUE(report["integrity_check"].isNull()) << "the database was opened: " << o.out;
    std::filesystem::remove_all(folder);
  }
}

using testsupport::FolderState;

// Writes a folder's state as one indented line for each name, so a failed comparison can be read
// as before and after.
std::string Shown(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, entry] : entries) text += "  " + name + ": " + entry + "\n";
  return text;
}

// Between the library's sessions the -wal stays (and no -shm is ever made):
// check reads the database there and creates, removes and changes nothing
// (as root, for an unprivileged account's files too).
TEST_F(ToolTest, Check_AfterALibrarySession_ChangesNothing) {
  // The current account is always tried. Under root nobody is added, to see that root's check
  // leaves the files of an unprivileged account as they were.
  std::vector<std::string> accounts{account_};
  if (geteuid() == 0 && getpwnam("nobody") != nullptr) {
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    accounts.push_back("nobody");
  }
  for (const std::string& account : accounts) {
    SCOPED_TRACE(account);
    ASSERT_EQ(Run({"setup", account}).status, 0);
    ASSERT_EQ(Run({"add", account, "a", "n", "d"}).status, 0);
    ASSERT_EQ(Run({"list", account}).status, 0);
    const std::string folder = dir_ + "/" + account;
    // Confirms the starting point: this test is about a -wal that stays between sessions, and
    // without one it would prove nothing.
    ASSERT_EQ(testsupport::ListDir(folder),
              (std::vector<std::string>{"loginservice.db", "loginservice.db-wal"}))
        << "the library no longer keeps the -wal between sessions, or made a -shm";
    // The snapshots are compared as whole maps, so a created, removed or altered entry shows up
    // alike.
    const std::map<std::string, std::string> before = FolderState(folder);
    const Outcome o = Run({"check", account});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_EQ(testsupport::ParseJson(o.out)["records"], 1) << o.out;
    const std::map<std::string, std::string> after = FolderState(folder);
    EXPECT_EQ(after, before) << "before:\n" << Shown(before) << "after:\n" << Shown(after);
  }
}

// Every state the -wal and -shm can be found in (none, empty, as a program
// left them): check reads the database and writes nothing, not even the
// -shm.
TEST_F(ToolTest, Check_EveryStateOfTheWalAndShm_ChangesNothing) {
  // What is done to one companion file before check runs: it is removed, cut to zero bytes, or
  // left as the writer left it.
  enum class Kept { kNone, kEmpty, kAsLeft };
  const std::pair<Kept, const char*> kStates[] = {
      {Kept::kNone, "none"}, {Kept::kEmpty, "empty"}, {Kept::kAsLeft, "as left"}};
  const std::string folder = dir_ + "/" + account_;
  // Three states for the -wal times three for the -shm make nine rounds, each on a new database.
  for (const auto& [wal, wal_name] : kStates) {
    for (const auto& [shm, shm_name] : kStates) {
      SCOPED_TRACE(std::string("-wal ") + wal_name + ", -shm " + shm_name);
      SetUpRecords(2);
      // A writer that ends without closing leaves committed frames in the
      // -wal and an index in the -shm.
      const int status = testsupport::RunInChild([&] {
        // The object is not deleted and _exit skips the cleanup of the process, so the connection
        // is never closed. A normal close of the last connection would move the frames into the
        // database and remove the -wal, and with automatic checkpoints off nothing moves them
        // earlier.
        auto* db = new testsupport::SqliteDb(Database());
        db->Exec(
            "PRAGMA wal_autocheckpoint = 0; INSERT INTO user (id, name, device) "
            "VALUES ('late', 'n', 'd')");
        _exit(0);
        // Not reached; it gives the lambda its int return type.
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      struct stat st {};
      ASSERT_EQ(stat((Database() + "-wal").c_str(), &st), 0);
      // If the writer had left no frames, the states "empty" and "as left" would be the same, and
      // the test would claim more than it tried.
      ASSERT_GT(st.st_size, 0) << "the writer left no frames";
      for (const auto& [kept, suffix] :
           {std::make_pair(wal, "-wal"), std::make_pair(shm, "-shm")}) {
        const std::string path = Database() + suffix;
        if (kept == Kept::kNone) {
          ASSERT_EQ(unlink(path.c_str()), 0);
        } else if (kept == Kept::kEmpty) {
          ASSERT_EQ(truncate(path.c_str(), 0), 0);
        }
      }
      const std::map<std::string, std::string> before = FolderState(folder);
      const Outcome o = Run({"check", account_});
      const Json::Value report = testsupport::ParseJson(o.out);
      // Asks only that the database was read, not for a record count or exit status: the record
      // 'late' is in the -wal alone and goes with it in the rounds that remove or empty that file.
      EXPECT_EQ(report["integrity_check"][0], "ok") << "the database was not read " << Describe(o);
      const std::map<std::string, std::string> after = FolderState(folder);
      EXPECT_EQ(after, before) << "before:\n" << Shown(before) << "after:\n" << Shown(after);
      testsupport::RemoveDatabase(Database());
    }
  }
}

// Files as a killed writer or an account leaves them: a header whose write
// version is not SQLite's own (a reader needs the WAL all the same), and a
// rollback journal that holds a transaction. check makes and changes
// nothing, and does not call such a database sound.
TEST_F(ToolTest, Check_OddHeaderAndUnfinishedJournal_ChangeNothing) {
  const std::string folder = dir_ + "/" + account_;
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* problem;  // in the first problem, or null when sound
  };
  const Case cases[] = {
      {"WriteVersion250",
       [&] {
         for (const char* suffix : {"-wal", "-shm"}) std::remove((Database() + suffix).c_str());
         std::string bytes = testsupport::ReadFile(Database());
         // Byte 18 is the write version in SQLite's file header. The file is read whole, changed
         // in this one byte and written back.
         bytes[18] = static_cast<char>(250);
         ASSERT_TRUE(testsupport::WriteFile(Database(), bytes));
       },
       nullptr},
      {"UnfinishedJournal",
       [&] {
         std::string journal = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
         // Pads the journal with zeros to 4096 bytes, so that it starts like a journal and has the
         // size of a page.
         journal.resize(4096, '\0');
         ASSERT_TRUE(testsupport::WriteFile(Database() + "-journal", journal));
       },
       "holds a transaction that did not end"},
      // SQLite takes any journal whose first byte is not zero for a hot one:
      // without its magic it plays nothing back, but still opens the
      // super-journal that the journal's end names (here the database
      // itself, which the library's VFS refuses). Beside a WAL database
      // without its -wal, check reads the file as it stands (immutable).
      {"JournalWithoutItsMagicBesideAWalDatabase",
       [&] {
         for (const char* suffix : {"-wal", "-shm"}) std::remove((Database() + suffix).c_str());
         const std::string name = Database();
         // A first part of zeros, with one byte set just below so that the journal does not begin
         // with zero.
         std::string journal(512, '\0');
         journal[0] = '\x01';
         journal += name;
         uint32_t sum = 0;
         // The checksum adds the bytes of the name as signed characters: "ab" gives 97 + 98 = 195,
         // and bytes above 0x7F would count as negative. The cast fixes the sign, which otherwise
         // differs between platforms.
         for (const char c : name) sum += static_cast<uint32_t>(static_cast<signed char>(c));
         // The length and the sum follow the name as four bytes each, the highest first: 195 is
         // written as 00 00 00 C3.
         for (const uint32_t word : {static_cast<uint32_t>(name.size()), sum}) {
           for (int shift = 24; shift >= 0; shift -= 8) journal += static_cast<char>(word >> shift);
         }
         journal += "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
         ASSERT_TRUE(testsupport::WriteFile(Database() + "-journal", journal));
       },
       "holds a transaction that did not end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUpRecords(2);
    c.make();
    const std::map<std::string, std::string> before = FolderState(folder);
    const Outcome o = Run({"check", account_});
    const Json::Value report = testsupport::ParseJson(o.out);
    const std::map<std::string, std::string> after = FolderState(folder);
    EXPECT_EQ(after, before) << "before:\n" << Shown(before) << "after:\n" << Shown(after);
    // Without a problem text only the unchanged folder is checked; with one, the exit status,
    // `sound` and the first problem are checked too.
    if (c.problem != nullptr) {
      EXPECT_EQ(o.status, 1) << Describe(o);
      EXPECT_FALSE(report["sound"].asBool()) << o.out;
      EXPECT_NE(report["problems"][0].asString().find(c.problem), std::string::npos) << o.out;
    }
    testsupport::RemoveDatabase(Database());
    // A journal left behind would make the next round's database look unfinished as well.
    std::remove((Database() + "-journal").c_str());
  }
}

// A table `user` that is a view of a query that never ends: the schema is
// compared first and names it, and no record is counted (reading it would
// never end).
TEST_F(ToolTest, Check_UserViewThatNeverEnds_NamedWithoutCountingRecords) {
  SetUpRecords(1);
  // The recursion has no end condition, so even counting the rows of the view would run for ever.
  // Creating a view does not run its query, so the preparation itself returns.
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE VIEW user AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL "
          "SELECT x + 1 FROM r) SELECT x AS id FROM r");
  bool timed_out = false;
  // Run with a time limit, so that a check which does read the view fails this test instead of
  // blocking the whole run.
  const Outcome o = tooltest::RunToolWithin(ORVADEVICEDB_TOOL, {"check", account_},
                                            output_ + "/run", 60, timed_out);
  ASSERT_FALSE(timed_out) << "check did not end";
  EXPECT_EQ(o.status, 1) << Describe(o);
  const Json::Value report = testsupport::ParseJson(o.out);
  ASSERT_GE(report["problems"].size(), 1u) << o.out;
  EXPECT_EQ(report["problems"][0], "cannot open the database of '" + account_ +
                                       "': Cannot use database \"" + Database() +
                                       "\": its schema holds code, which is never run: the "
                                       "view \"user\"")
      << o.out;
  EXPECT_TRUE(report["records"].isNull()) << o.out;
  // Exactly one problem: once the schema is refused nothing more is examined, and a second entry
  // would mean that the records were tried.
  EXPECT_EQ(report["problems"].size(), 1u) << "records were read: " << o.out;
}

// The account swaps its database for a FIFO and back, over and over: check
// never waits for a writer of the FIFO, whichever it finds when it looks
// and when it opens.
TEST_F(ToolTest, Check_DatabaseSwappedForAFifo_NeverHangs) {
  SetUpRecords(1);
  // In the same folder as the database, because a rename, and so an exchange, works only within
  // one file system.
  const std::string fifo = dir_ + "/" + account_ + "/swap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string db_path = Database();
  // A process of its own that swaps without pause. It reports one line before it starts, and the
  // status 3 or 4 tells which of its calls failed.
  auto swapper = std::make_unique<testsupport::ReportingChild>([&](int fd) {
    if (write(fd, "go\n", 3) != 3) return 3;
    for (;;) {
      // RENAME_EXCHANGE swaps the two names in one step, so there is no moment when the database's
      // name is missing: check finds either the database or the FIFO.
      if (renameat2(AT_FDCWD, db_path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) != 0) {
        return 4;
      }
    }
  });
  // Waits for the swapper's line, so that the rounds do not start before it runs.
  ASSERT_TRUE(swapper->WaitForLines(1, std::chrono::seconds(30)));
  int regular_opened = 0;
  for (int round = 0; round < 40; ++round) {
    bool timed_out = false;
    const Outcome o = tooltest::RunToolWithin(ORVADEVICEDB_TOOL, {"check", account_},
                                              output_ + "/run", 20, timed_out);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and here
    // nobody does, so a check that waited would run into the limit.
    ASSERT_FALSE(timed_out) << "round " << round << ": check waited for the FIFO";
    // Both are right answers, depending on what stood at the path when check looked; anything else
    // would be a crash or a usage error.
    EXPECT_TRUE(o.status == 0 || o.status == 1) << "round " << round << " " << Describe(o);
    if (!testsupport::ParseJson(o.out)["integrity_check"].isNull()) ++regular_opened;
  }
  const int status = swapper->Kill();
  // The swapper loops until it is killed. If it ended by itself, some rounds ran without any
  // swapping and proved nothing.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper failed: " << testsupport::DescribeStatus(status);
  struct stat st {};
  ASSERT_EQ(lstat(db_path.c_str(), &st), 0);
  // lstat tells what is at the name itself. If the kill came with the FIFO there, one more
  // exchange puts the database back under its own name.
  if (S_ISFIFO(st.st_mode)) {
    ASSERT_EQ(renameat2(AT_FDCWD, db_path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE), 0);
  }
  // How often a round read the database is a matter of chance, so the number is put in the test's
  // record and not asserted.
  RecordProperty("rounds_that_read_the_database", regular_opened);
}

// A file beside the database that is not the database's own regular file
// (the account may put anything there) is named, and the database is then
// not opened: nothing beside it is read, written or given away. As root,
// for an unprivileged account, each file of root's stays as it was.
TEST_F(ToolTest, Check_BadCompanion_NamedAndTheDatabaseNotOpened) {
  const bool as_root = geteuid() == 0 && getpwnam("nobody") != nullptr;
  const std::string account = as_root ? "nobody" : account_;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (as_root) {
    // Fills uid and gid with nobody's, which replace the caller's own; the victim's group and the
    // planted files are made to fit them.
    ASSERT_TRUE(testsupport::LookUpIds(account, uid, gid));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  const std::string folder = dir_ + "/" + account;
  const std::string db_path = folder + "/loginservice.db";
  // A file of the caller's that the account may read and write (by its
  // group), as a link may lead to.
  const std::string victim = dir_ + "/callers-file";
  struct Case {
    const char* name;
    const char* suffix;
    bool needs_root;
    // Runs in a child that has become the account, except where the case needs root or the test
    // has no root; then it runs in the test process.
    std::function<void(const std::string& path)> plant;  // runs as the account
    std::string problem;                                 // after the file's quoted path
  };
  // Two hard links, a symbolic link, a FIFO and, as root, a file of another owner. The problem
  // texts start with a space because they follow the quoted path of the file.
  const std::vector<Case> cases = {
      {"hard link to the caller's file at the -shm", "-shm", false,
       [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
       " has 2 hard links"},
      {"hard link to the caller's file at the -wal", "-wal", false,
       [&](const std::string& p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
       " has 2 hard links"},
      {"symbolic link at the -shm", "-shm", false,
       [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
       " is a symbolic link"},
      {"FIFO at the -wal", "-wal", false,
       [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       " is not a regular file"},
      {"file of another uid at the -shm", "-shm", true,
       [&](const std::string& p) {
         ASSERT_TRUE(testsupport::WriteFile(p, std::string(32768, '\0')));
         ASSERT_EQ(chown(p.c_str(), 0, gid), 0);
       },
       " belongs to uid 0, not to the account '" + account + "'"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !as_root) continue;
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run({"setup", account}).status, 0);
    ASSERT_EQ(Run({"add", account, "a", "n", "d"}).status, 0);
    ASSERT_TRUE(testsupport::WriteFile(victim, std::string(100, 'v')));
    // The file stays the caller's, but its group is the account's and may read and write it. Linux
    // can be set to refuse hard links to a file that the linking user may not both read and write,
    // so without this the account could not plant them.
    ASSERT_EQ(chown(victim.c_str(), geteuid(), gid), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0660), 0);
    const std::string companion = db_path + c.suffix;
    // The setup and the add may have left a file at this name, which has to go before something is
    // planted there. That there was none is fine too.
    ASSERT_TRUE(unlink(companion.c_str()) == 0 || errno == ENOENT) << companion;
    if (as_root && !c.needs_root) {
      // A failed assertion inside plant is recorded in the child's memory only, so it is carried
      // over as status 11, and a failed drop of privileges as 10.
      const int status = testsupport::RunInChild([&] {
        if (!testsupport::DropPrivilegesTo(account)) return 10;
        c.plant(companion);
        return ::testing::Test::HasFailure() ? 11 : 0;
      });
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The kernel's settings may forbid the planting, which says nothing about the tool, so the
        // test is skipped.
        GTEST_SKIP() << "the account cannot plant it here: " << testsupport::DescribeStatus(status);
      }
    } else {
      c.plant(companion);
    }
    const std::map<std::string, std::string> victim_before = FolderState(dir_);
    const std::map<std::string, std::string> folder_before = FolderState(folder);
    const Outcome o = Run({"check", account});
    EXPECT_EQ(o.status, 1) << Describe(o);
    const Json::Value report = testsupport::ParseJson(o.out);
    bool named = false;
    // Looks through all problems, as the bad file need not be the first one named.
    for (const Json::Value& problem : report["problems"]) {
      named =
          named || problem.asString().find("'" + companion + "'" + c.problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << o.out;
    EXPECT_TRUE(report["integrity_check"].isNull()) << "the database was opened: " << o.out;
    EXPECT_TRUE(report["version"].isNull()) << o.out;
    // Only this one entry is compared: it shows that check did not write through the link to the
    // caller's file.
    EXPECT_EQ(FolderState(dir_).at("callers-file"), victim_before.at("callers-file"))
        << "the caller's file was changed";
    // The whole folder is compared, so giving a planted file to the account would be noticed as
    // well as writing to it.
    EXPECT_EQ(FolderState(folder), folder_before) << "check changed the account's folder";
    std::filesystem::remove_all(folder);
    unlink(victim.c_str());
  }
}

// A tmpfs of `options` mounted at `at` (made here) for the object's life
// (root only); unmounted, lazily, when it goes.
class Tmpfs {
 public:
  // Makes the folder and mounts on it; if mkdir fails, mount is not tried. errno is read at once,
  // before another call can change it. The constructor does not fail outright: the caller asks
  // mounted() and skips the test with error().
  Tmpfs(const std::string& at, const char* options) : at_(at) {
    if (mkdir(at.c_str(), 0755) != 0 || mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree at once even if a file in it is still open.
    // Without a mount of its own the object leaves the path alone.
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same path a second time when it goes.
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string error_;
};

// As root, on a file system mounted read-only: check names it (it is not
// sound), and so does every command that fails for it.
TEST_F(ToolTest, ReadOnlyFileSystem_Named) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string mount_point = dir_ + "/ro";
  // A local of the test's body, so it is unmounted before TearDown removes the temporary root that
  // holds the mount point.
  const Tmpfs tmpfs(mount_point, "size=4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  setenv("ORVA_PREFERENCE_ROOT", mount_point.c_str(), 1);
  // Setup and the add need a writable file system, so they come before the remount.
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  ASSERT_EQ(Run({"add", account_, "a", "n", "d"}).status, 0);
  const std::string folder = mount_point + "/" + account_;
  const std::string db_path = folder + "/loginservice.db";
  // Without -shm, a session must make one, and cannot.
  unlink((db_path + "-wal").c_str());
  unlink((db_path + "-shm").c_str());
  // Remounts the same tmpfs read-only, with its files kept. From here on even root cannot write,
  // which the mode of the folder does not show.
  ASSERT_EQ(mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const std::string cause = "'" + folder + "' is on a read-only file system";

  Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  const Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["sound"], false);
  // The folder's mode would let the account write, so the answer must take the file system into
  // account and not the permission bits alone.
  EXPECT_EQ(report["folder"]["account_can_write"], false);
  EXPECT_EQ(report["folder"]["read_only_file_system"], true);
  ASSERT_GE(report["problems"].size(), 1u) << o.out;
  EXPECT_EQ(report["problems"][0], cause) << o.out;

  // list only reads, yet it must fail and name the same cause, as a session cannot make its files
  // here either.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", account_},
        std::vector<std::string>{"add", account_, "b", "n", "d"},
        std::vector<std::string>{"clear", account_}}) {
    o = Run(args);
    EXPECT_EQ(o.status, 1) << args[0] << " " << Describe(o);
    ASSERT_EQ(ToolLines(o.err).size(), 1u) << args[0] << " " << Describe(o);
    EXPECT_NE(ToolLines(o.err)[0].find(cause), std::string::npos) << args[0] << " " << Describe(o);
  }
  // Puts the variable back while the test ends, so it no longer names a mount that is about to go.
  setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
}

// As root, on a file system with no free block: a change fails naming it
// ("No space left on device"), and nothing of it is stored.
TEST_F(ToolTest, FullFileSystem_Named) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  const std::string mount_point = dir_ + "/full";
  const Tmpfs tmpfs(mount_point, "size=1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.error();
  setenv("ORVA_PREFERENCE_ROOT", mount_point.c_str(), 1);
  // Done while there is still room: the test is about a change to a working database, not about a
  // setup that finds the disk full.
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  {
    // Every block left, taken by a file of someone else's.
    std::ofstream filler(mount_point + "/filler", std::ios::binary);
    const std::string block(4096, 'f');
    // flush sends each block to the file system at once, so the loop ends as soon as a write is
    // refused; without it the last blocks could wait in the stream's buffer. The stream closes at
    // the end of the enclosing block.
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  // The name takes 102,400 bytes, the size of 25 pages of 4096 bytes, so the change needs new
  // blocks and cannot fit into space the database already has.
  const Outcome o = Run({"add", account_, "x", std::string(100 * 1024, 'n'), "d"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << Describe(o);
  // The filler goes first, so that opening the database for the count does not itself meet the
  // full file system.
  unlink((mount_point + "/filler").c_str());
  EXPECT_EQ(testsupport::SqliteDb(mount_point + "/" + account_ + "/loginservice.db")
                .Int("SELECT COUNT(*) FROM user"),
            0);
  setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
}

// As root, for an account that cannot write in its folder.
TEST_F(ToolTest, Check_AccountCannotWriteItsFolder) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(Run({"setup", "nobody"}).status, 0);
  const std::string folder = dir_ + "/nobody";
  // Mode 0500 lets the account enter and read the folder but not create anything in it, which
  // keeps the two answers below apart: can enter, cannot write.
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  Outcome o = Run({"check", "nobody"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["folder"]["account_can_enter"], true);
  EXPECT_EQ(report["folder"]["account_can_write"], false);
  // The first problem has to be the missing right to write, named with the account and the folder.
  EXPECT_EQ(report["problems"][0], "the account 'nobody' cannot write in '" + folder + "'");
  // The mode is put back to 0700 before the owner changes, so the second part has one fault only.
  // A folder of root's with that mode shuts the account out entirely, and the problem named must
  // be the owner, not the mode.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  o = Run({"check", "nobody"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["folder"]["account_can_enter"], false);
  EXPECT_EQ(report["problems"][0].asString(),
            "the preference folder '" + folder + "' belongs to uid 0, not to the account 'nobody'");
}

}  // namespace

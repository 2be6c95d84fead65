// The tool's setup, path and version as a process, on a temporary
// preference root for the current account: what setup makes, what keeps it
// from making it, and the account's folder that cannot be had.
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/damage.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "tool_fixture.h"

namespace tooltest {
namespace {

// The tests put the preference root, the account's folder or the database file into a certain
// state, run setup or another command as a process, and compare the exit status and the exact
// error lines. The states include damaged files, symbolic links, folders with other owners and
// missing rights. Several tests also check that a refused setup left files and owners as they
// were. ORVA_PREFERENCE_ROOT tells the tool which root to use, so tests that point it elsewhere
// set it before each run that depends on it. Tests that change owners need root and are skipped
// without it.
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

// A file of the account's tables, no `config`, whose table's pages are out
// of order: setup refuses it and leaves it as it was, and check says that
// a backup is the way out, not setup. As root for the account "nobody" and
// as "nobody" itself (as the caller for itself without root).
TEST_F(ToolTest, DamagedFileWithoutConfig_SetupRefusesAndCheckSaysRestore) {
  struct Runner {
    const char* label;
    bool as_account;
  };
  // Giving files to nobody and becoming nobody both need root. Without it, the caller's own
  // account is the only one that can be tested, and one runner is enough.
  const bool root = geteuid() == 0;
  if (root && getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  const std::string account = root ? "nobody" : account_;
  const std::vector<Runner> runners =
      root ? std::vector<Runner>{{"root for nobody", false}, {"nobody itself", true}}
           : std::vector<Runner>{{"the account itself", false}};
  if (root) {
    // nobody has to pass through the test's folder to reach its own folder below it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  const std::string folder = dir_ + "/" + account;
  const std::string db_path = folder + "/loginservice.db";
  // Where the account's run of the tool leaves its output.
  char made[] = "/tmp/orvadevicedb-as-account-XXXXXX";
  // mkdtemp writes the name it chose into its argument, so this has to be a writable array. The
  // folder it makes is open to its owner only, which is why the mode is widened below before
  // nobody writes there.
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string scratch = made;
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  for (const Runner& runner : runners) {
    SCOPED_TRACE(runner.label);
    // Each runner begins with a new folder and a newly damaged file, so nothing the first run did
    // can affect the second.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Fifty rows of 100 characters make at least 5000 bytes, more than one page of 4096. The table
    // therefore has a root page with several children, and without them there would be no order to
    // disturb.
    testsupport::SqliteDb(db_path).Exec(
        "CREATE TABLE t (x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
        " INSERT INTO t SELECT printf('%0100d', i) FROM n");
    std::string why;
    ASSERT_TRUE(testsupport::SwapRootChildren(db_path, "t", 100, why)) << why;
    // The files were made by root, so both are handed to nobody: a folder with the wrong owner
    // would be refused for that reason and not for the damage.
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      ASSERT_EQ(chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      ASSERT_EQ(chown(db_path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Read after the last change made here and before the tool runs, so any difference later is
    // the tool's doing.
    const std::string before = testsupport::ReadFile(db_path);
    // Runs the tool as the test's user, or as nobody in a child process. The child is needed
    // because privileges that have been dropped cannot be taken back, and the later steps need
    // root again. Only an exit status comes back from the child, so the output is read from the
    // files in the scratch folder.
    const auto run = [&](const std::vector<std::string>& args) {
      if (!runner.as_account) return Run(args);
      const int status = testsupport::RunInChild([&] {
        // Status 100 is none that the test expects, so a failure to become nobody shows up as a
        // failed check instead of passing as a refusal.
        if (!testsupport::DropPrivilegesTo("nobody")) return 100;
        return testsupport::RunTool(ORVADEVICEDB_TOOL, args, scratch + "/run").status;
      });
      Outcome o;
      // A child ended by a signal has no exit status; 128 stands in for one and cannot be mistaken
      // for the expected 1.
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
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(testsupport::ReadFile(db_path) == before) << "setup changed the file";
    // The database must be alone in the folder: the refused setup may leave no journal or other
    // file beside it.
    EXPECT_EQ(testsupport::ListDir(folder), std::vector<std::string>{"loginservice.db"});

    const Outcome check = run({"check", account});
    EXPECT_EQ(check.status, 1) << Describe(check);
    const Json::Value report = testsupport::ParseJson(check.out);
    // The report gives the way out as a fixed word for programs, and standard error gives the same
    // advice as a sentence.
    EXPECT_EQ(report["way_out"], "restore") << check.out;
    EXPECT_NE(check.err.find("the database is damaged: restore it from a backup"),
              std::string::npos)
        << Describe(check);
    EXPECT_EQ(check.out.find("run `orvadevicedb setup"), std::string::npos)
        << "check sent the caller to a setup that refuses the file: " << check.out;
  }
  std::filesystem::remove_all(scratch);
}

// A setup that fails: `prepare` makes what it finds at the database path;
// `lines` are in its standard error, with ACCOUNT standing for the account.
struct FailedSetupCase {
  const char* label;
  // Called with the full path of the database, after the account's folder is there and before
  // setup runs.
  std::function<void(const std::string& path)> prepare;
  std::vector<std::string> lines;
};

// GoogleTest finds this function by its name and uses it to show the parameter; without it, a
// failure would print the bytes of the struct.
void PrintTo(const FailedSetupCase& c, std::ostream* out) { *out << c.label; }

// ToolTest is a plain fixture without parameters; the second base adds GetParam to it.
class ToolFailedSetupTest : public ToolTest,
                            public ::testing::WithParamInterface<FailedSetupCase> {};

TEST_P(ToolFailedSetupTest, FailedSetup_ExitsOneWithItsLines) {
  // The path comes from the tool itself, so the obstacle is placed exactly where setup will look.
  // After this call the account's folder exists, which prepare relies on.
  Outcome o = Run({"path", account_});
  ASSERT_EQ(o.status, 0) << Describe(o);
  // Takes off the line end that path prints after the name.
  const std::string path = o.out.substr(0, o.out.size() - 1);
  GetParam().prepare(path);

  o = Run({"setup", account_});
  EXPECT_EQ(o.status, 1) << "a failed setup is no usage error\n" << Describe(o);
  EXPECT_EQ(o.out, "");
  for (std::string line : GetParam().lines) {
    const std::string::size_type at = line.find("ACCOUNT");
    // 7 is the length of the word ACCOUNT. The loop works on a copy of each line because the
    // parameter is constant, and only the first occurrence in a line is replaced.
    if (at != std::string::npos) line.replace(at, 7, account_);
    EXPECT_NE(o.err.find(line), std::string::npos) << line << "\n" << Describe(o);
  }
}

// The label becomes part of the test's name, where GoogleTest does not accept spaces, so the
// labels are written as one word. They also have to differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Setups, ToolFailedSetupTest,
    ::testing::Values(
        // An index named "user" makes the schema script's last statement fail.
        FailedSetupCase{"SchemaScriptFails",
                        [](const std::string& path) {
                          // Tables and indexes share one set of names in SQLite, so an index
                          // called user is enough to stop a table of that name from being created.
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
                          // The target does not exist and need not: the file is refused for being
                          // a link, wherever it leads.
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
  // Run for its effect: the account's folder has to be there before the link can be put into it.
  ASSERT_EQ(Run({"path", account_}).status, 0);
  ASSERT_EQ(symlink("/nowhere", journal.c_str()), 0);
  ASSERT_EQ(Run({"setup", account_}).status, 1);
  struct stat st {};
  // The rest of the test is about a file that exists and has no bytes. If the failed setup left no
  // file, or one with content, there is nothing to test and it is skipped.
  if (stat(Database().c_str(), &st) != 0 || st.st_size != 0) {
    GTEST_SKIP() << "the library no longer leaves an empty database behind";
  }
  const std::string cause =
      "'" + journal + "' is a symbolic link, and a database is never opened through one";
  // Reading records, reading the version and changing records must all give the same single line,
  // with the link as the cause and setup only as the second step.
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
  // Exactly two problems, in the order in which they have to be mended: first the link, then the
  // empty file, whose line refers back to the problem above it.
  ASSERT_EQ(report["problems"].size(), 2u) << o.out;
  EXPECT_EQ(report["problems"][0], "the -journal file '" + journal + "' is a symbolic link");
  EXPECT_EQ(report["problems"][1], "the database file '" + Database() +
                                       "' is empty: mend the problem above, then run "
                                       "`orvadevicedb setup " +
                                       account_ + "`");

  // With the link gone the file is still empty, so the advice shrinks to running setup. The setup
  // below then has to fill the existing empty file and not refuse it.
  ASSERT_EQ(unlink(journal.c_str()), 0);
  o = Run({"list", account_});
  EXPECT_EQ(ToolLines(o.err),
            std::vector<std::string>{"orvadevicedb: the database '" + Database() +
                                     "' is empty: run `orvadevicedb setup " + account_ + "`"})
      << Describe(o);
  ASSERT_EQ(Run({"setup", account_}).status, 0);
  EXPECT_EQ(Run({"list", account_}).out, "[]\n");
}

// A preference folder that cannot be had is explained by its real cause.
TEST_F(ToolTest, NoPreferenceFolder_CauseNamed) {
  struct FolderCase {
    const char* name;
    std::function<void()> prepare;  // runs with the root at dir_
    std::string account;
    std::string root;  // ORVA_PREFERENCE_ROOT for the tool
    std::string cause;
  };
  // With the slash and the account's name this is well over the 1023 bytes allowed. The folder is
  // never made, so the expected line also shows that the length is named ahead of the root not
  // existing.
  const std::string long_root = dir_ + "/" + std::string(1100, 'r');
  // The name \"..\" would lead out of the root if it were joined to it as a folder, so it has to
  // be refused as a name. The cases under dir_ each leave behind what they made, and the loop
  // clears it away.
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
         // The link leads to a real folder of the caller's with ordinary rights, so being a link
         // is the only thing wrong with it.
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
    // All three commands need the folder first and must fail with the same line. setup is among
    // them: it does not make a missing root or replace what is in the way.
    for (const char* command : {"setup", "list", "path"}) {
      const Outcome o = Run({command, c.account});
      EXPECT_EQ(o.status, 1) << command << " " << Describe(o);
      EXPECT_EQ(ToolLines(o.err),
                std::vector<std::string>{"orvadevicedb: no preference folder for " +
                                         std::string("'") + c.account + "': " + c.cause})
          << command << " " << Describe(o);
    }
    setenv("ORVA_PREFERENCE_ROOT", dir_.c_str(), 1);
    for (const std::string& name : testsupport::ListDir(dir_)) {
      const std::string path = dir_ + "/" + name;
      // unlink removes files and links, and a link goes without its target being touched. It fails
      // on a folder, which is then removed with its contents. The next case thus finds an empty
      // root.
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
  // The uid has to differ from nobody's, or the folder would belong to the right account; 12346 is
  // used on a system where nobody is 12345.
  const uid_t stranger = nobody->pw_uid == 12345 ? 12346 : 12345;
  struct FolderCase {
    const char* name;
    std::string account;
    uid_t owner;
    bool empty;
    std::string cause;  // empty: the folder is named
  };
  // Of these, only the folder that is both root's and empty may be handed over. The same folder
  // with a file in it is refused, as is an empty one of another uid, so each of the two conditions
  // is tested without the other.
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
      // The refusal must come before any change of owner; a chown made first and reported
      // afterwards would show here.
      EXPECT_EQ(testsupport::OwnerOf(folder), c.owner) << "the folder was given away";
    }
    std::filesystem::remove_all(folder);
  }
}

TEST_F(ToolTest, EmptyPreferenceRootVariable_SaysTheDefaultIsUsed) {
  struct stat st {};
  // The tool will look at the real default root, so the test runs only where that does not exist:
  // the expected line depends on it, and data on the host stays out of reach.
  if (stat("/var/lib/orva", &st) == 0) GTEST_SKIP() << "/var/lib/orva exists on this host";
  // Set to nothing, not unset: the message has to explain why a variable that is set has no
  // effect.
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
  // A relative target is resolved from the folder that holds the link, so this leads to the folder
  // made above.
  ASSERT_EQ(symlink("real", (dir_ + "/link").c_str()), 0);
  setenv("ORVA_PREFERENCE_ROOT", (dir_ + "/link").c_str(), 1);
  // The message has to name the link itself, not the folder it leads to, since the link is what
  // the user has to change.
  const std::string cause = "'" + dir_ +
                            "/link' is a symbolic link, and a database is never opened "
                            "through one";
  Outcome o = Run({"setup", account_});
  EXPECT_EQ(o.status, 1) << Describe(o);
  ASSERT_EQ(ToolLines(o.err).size(), 1u) << Describe(o);
  EXPECT_NE(ToolLines(o.err)[0].find(cause), std::string::npos) << Describe(o);

  // The database is made through the real folder, because setup through the link is refused. The
  // commands below then have a complete database behind the link, and the link is the only reason
  // left for them to fail.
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
  // Taken away last, after the owner is set. Mode 0 shuts out even the owner, but not root, which
  // passes over mode bits, so the failure below comes from the account's rights and not from those
  // of the user running the tool.
  ASSERT_EQ(chmod(folder.c_str(), 0), 0);
  const Outcome o = Run({"setup", "nobody"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  ASSERT_EQ(ToolLines(o.err).size(), 1u) << Describe(o);
  // rfind with position 0 can match only at the start, so this checks how the line begins and
  // leaves open what follows the folder's name.
  EXPECT_EQ(ToolLines(o.err)[0].rfind("orvadevicedb: setting up the database of 'nobody' failed: "
                                      "the account 'nobody' cannot enter '" +
                                          folder + "'",
                                      0),
            0u)
      << Describe(o);
  // The test still runs as root and can list the folder despite its mode; nothing may have been
  // created in it.
  EXPECT_EQ(testsupport::ListDir(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace tooltest

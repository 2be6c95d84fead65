// The tool's check as a process: what it reports of sound and broken
// databases and their companion files, and that it changes nothing in the
// account's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/damage.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "tool_fixture.h"
#include "tool_timeout.h"

namespace tooltest {
namespace {

using testsupport::OverwritePage;

// A caller that can set up no database for the account (neither root nor
// the account itself) is told who can, not to run what it cannot.
TEST_F(ToolTest, Check_OfAnotherAccount_SaysWhoCanSetItUp) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) {
    GTEST_SKIP() << "needs root to run the tool as nobody";
  }
  char made[] = "/tmp/orvadevicedb-as-nobody-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::string scratch = made;
  ASSERT_EQ(chmod(scratch.c_str(), 0777), 0);
  const int status = testsupport::RunInChild([&] {
    if (!testsupport::DropPrivilegesTo("nobody")) return 100;
    return testsupport::RunTool(ORVADEVICEDB_TOOL, {"check", "root"}, scratch + "/run").status;
  });
  ASSERT_TRUE(WIFEXITED(status)) << testsupport::DescribeStatus(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string report = testsupport::ReadFile(scratch + "/run.out");
  EXPECT_NE(report.find("root can run `orvadevicedb setup root`"), std::string::npos) << report;
  EXPECT_EQ(report.find(": run `orvadevicedb setup"), std::string::npos)
      << "nobody was told to run a setup it cannot run:\n"
      << report;
  for (const char* file : {"/run.out", "/run.err"}) std::remove((scratch + file).c_str());
  rmdir(scratch.c_str());
}

// A sound database has no way out to take.
TEST_F(ToolTest, Check_SoundDatabase_NoWayOut) {
  SetUpDatabase();
  const Outcome o = Run({"check", account_});
  EXPECT_EQ(o.status, 0) << Describe(o);
  EXPECT_TRUE(testsupport::ParseJson(o.out)["way_out"].isNull()) << o.out;
}

TEST_F(ToolTest, Check_SoundDatabase) {
  SetUpRecords(4);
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
    std::string problem;  // the start of the first problem
  };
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
         ASSERT_EQ(rename(Database().c_str(), (dir_ + "/moved.db").c_str()), 0);
         ASSERT_EQ(symlink((dir_ + "/moved.db").c_str(), Database().c_str()), 0);
       },
       account_, "the database file '" + Database() + "' is a symbolic link"},
      {"database hard-linked",
       [&] {
         SetUpRecords(1);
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
         RemakeDatabase("PRAGMA encoding = 'UTF-16le'");
       },
       account_, "the database stores its text as UTF-16le; setup makes UTF-8"},
      {"ctime not a time",
       [&] {
         SetUpRecords(2);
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
         testsupport::SqliteDb(Database())
             .Exec(
                 "INSERT INTO user (id, name, device) VALUES ('42', 'n', 'd'), (X'3432', 'n', "
                 "'d')");
       },
       account_, "the database has a record (rowid 3) whose id is a blob, not text"},
      {"page of random bytes",
       [&] {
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
    const std::vector<std::string> root_before = testsupport::ListDir(dir_);
    const std::vector<std::string> folder_before = testsupport::ListDir(folder);
    const Outcome o = Run({"check", c.account});
    EXPECT_EQ(o.status, 1) << Describe(o);
    const Json::Value report = testsupport::ParseJson(o.out);
    EXPECT_EQ(report["sound"], false);
    ASSERT_GE(report["problems"].size(), 1u) << o.out;
    EXPECT_EQ(report["problems"][0].asString().rfind(c.problem, 0), 0u) << o.out;
    EXPECT_EQ(ToolLines(o.err),
              std::vector<std::string>{"orvadevicedb: check: " + report["problems"][0].asString()})
        << Describe(o);
    EXPECT_EQ(testsupport::ListDir(dir_), root_before) << "check made something in the root";
    EXPECT_EQ(testsupport::ListDir(folder), folder_before) << "check made a file";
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
    EXPECT_TRUE(report["integrity_check"].isNull()) << "the database was opened: " << o.out;
    std::filesystem::remove_all(folder);
  }
}

using testsupport::FolderState;

std::string Shown(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, entry] : entries) text += "  " + name + ": " + entry + "\n";
  return text;
}

// Between the library's sessions the -wal stays (and no -shm is ever made):
// check reads the database there and creates, removes and changes nothing
// (as root, for an unprivileged account's files too).
TEST_F(ToolTest, Check_AfterALibrarySession_ChangesNothing) {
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
    ASSERT_EQ(testsupport::ListDir(folder),
              (std::vector<std::string>{"loginservice.db", "loginservice.db-wal"}))
        << "the library no longer keeps the -wal between sessions, or made a -shm";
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
  enum class Kept { kNone, kEmpty, kAsLeft };
  const std::pair<Kept, const char*> kStates[] = {
      {Kept::kNone, "none"}, {Kept::kEmpty, "empty"}, {Kept::kAsLeft, "as left"}};
  const std::string folder = dir_ + "/" + account_;
  for (const auto& [wal, wal_name] : kStates) {
    for (const auto& [shm, shm_name] : kStates) {
      SCOPED_TRACE(std::string("-wal ") + wal_name + ", -shm " + shm_name);
      SetUpRecords(2);
      // A writer that ends without closing leaves committed frames in the
      // -wal and an index in the -shm.
      const int status = testsupport::RunInChild([&] {
        auto* db = new testsupport::SqliteDb(Database());
        db->Exec(
            "PRAGMA wal_autocheckpoint = 0; INSERT INTO user (id, name, device) "
            "VALUES ('late', 'n', 'd')");
        _exit(0);
        return 0;
      });
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      struct stat st {};
      ASSERT_EQ(stat((Database() + "-wal").c_str(), &st), 0);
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
         bytes[18] = static_cast<char>(250);
         ASSERT_TRUE(testsupport::WriteFile(Database(), bytes));
       },
       nullptr},
      {"UnfinishedJournal",
       [&] {
         std::string journal = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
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
         std::string journal(512, '\0');
         journal[0] = '\x01';
         journal += name;
         uint32_t sum = 0;
         for (const char c : name) sum += static_cast<uint32_t>(static_cast<signed char>(c));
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
    if (c.problem != nullptr) {
      EXPECT_EQ(o.status, 1) << Describe(o);
      EXPECT_FALSE(report["sound"].asBool()) << o.out;
      EXPECT_NE(report["problems"][0].asString().find(c.problem), std::string::npos) << o.out;
    }
    testsupport::RemoveDatabase(Database());
    std::remove((Database() + "-journal").c_str());
  }
}

// A table `user` that is a view of a query that never ends: the schema is
// compared first and names it, and no record is counted (reading it would
// never end).
TEST_F(ToolTest, Check_UserViewThatNeverEnds_NamedWithoutCountingRecords) {
  SetUpRecords(1);
  testsupport::SqliteDb(Database())
      .Exec(
          "DROP TABLE user; CREATE VIEW user AS WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL "
          "SELECT x + 1 FROM r) SELECT x AS id FROM r");
  bool timed_out = false;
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
  EXPECT_EQ(report["problems"].size(), 1u) << "records were read: " << o.out;
}

// The account swaps its database for a FIFO and back, over and over: check
// never waits for a writer of the FIFO, whichever it finds when it looks
// and when it opens.
TEST_F(ToolTest, Check_DatabaseSwappedForAFifo_NeverHangs) {
  SetUpRecords(1);
  const std::string fifo = dir_ + "/" + account_ + "/swap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string db_path = Database();
  auto swapper = std::make_unique<testsupport::ReportingChild>([&](int fd) {
    if (write(fd, "go\n", 3) != 3) return 3;
    for (;;) {
      if (renameat2(AT_FDCWD, db_path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE) != 0) {
        return 4;
      }
    }
  });
  ASSERT_TRUE(swapper->WaitForLines(1, std::chrono::seconds(30)));
  int regular_opened = 0;
  for (int round = 0; round < 40; ++round) {
    bool timed_out = false;
    const Outcome o = tooltest::RunToolWithin(ORVADEVICEDB_TOOL, {"check", account_},
                                              output_ + "/run", 20, timed_out);
    ASSERT_FALSE(timed_out) << "round " << round << ": check waited for the FIFO";
    EXPECT_TRUE(o.status == 0 || o.status == 1) << "round " << round << " " << Describe(o);
    if (!testsupport::ParseJson(o.out)["integrity_check"].isNull()) ++regular_opened;
  }
  const int status = swapper->Kill();
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper failed: " << testsupport::DescribeStatus(status);
  struct stat st {};
  ASSERT_EQ(lstat(db_path.c_str(), &st), 0);
  if (S_ISFIFO(st.st_mode)) {
    ASSERT_EQ(renameat2(AT_FDCWD, db_path.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE), 0);
  }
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
    std::function<void(const std::string& path)> plant;  // runs as the account
    std::string problem;                                 // after the file's quoted path
  };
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
    ASSERT_EQ(chown(victim.c_str(), geteuid(), gid), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0660), 0);
    const std::string companion = db_path + c.suffix;
    ASSERT_TRUE(unlink(companion.c_str()) == 0 || errno == ENOENT) << companion;
    if (as_root && !c.needs_root) {
      const int status = testsupport::RunInChild([&] {
        if (!testsupport::DropPrivilegesTo(account)) return 10;
        c.plant(companion);
        return ::testing::Test::HasFailure() ? 11 : 0;
      });
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
    for (const Json::Value& problem : report["problems"]) {
      named =
          named || problem.asString().find("'" + companion + "'" + c.problem) != std::string::npos;
    }
    EXPECT_TRUE(named) << o.out;
    EXPECT_TRUE(report["integrity_check"].isNull()) << "the database was opened: " << o.out;
    EXPECT_TRUE(report["version"].isNull()) << o.out;
    EXPECT_EQ(FolderState(dir_).at("callers-file"), victim_before.at("callers-file"))
        << "the caller's file was changed";
    EXPECT_EQ(FolderState(folder), folder_before) << "check changed the account's folder";
    std::filesystem::remove_all(folder);
    unlink(victim.c_str());
  }
}

// As root, for an account that cannot write in its folder.
TEST_F(ToolTest, Check_AccountCannotWriteItsFolder) {
  struct passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(Run({"setup", "nobody"}).status, 0);
  const std::string folder = dir_ + "/nobody";
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  Outcome o = Run({"check", "nobody"});
  EXPECT_EQ(o.status, 1) << Describe(o);
  Json::Value report = testsupport::ParseJson(o.out);
  EXPECT_EQ(report["folder"]["account_can_enter"], true);
  EXPECT_EQ(report["folder"]["account_can_write"], false);
  EXPECT_EQ(report["problems"][0], "the account 'nobody' cannot write in '" + folder + "'");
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
}  // namespace tooltest

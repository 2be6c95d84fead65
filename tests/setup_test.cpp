// DBSetupHandler: the states of the file SetupDB finds, the version read,
// a failing schema script, a creation statement that fails, the id lookup,
// and giving the file to the account safely (as root), with the setup done
// as the account in the account's own folder.
#include "orvadevicedb/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <soci/soci-backend.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orvadevicedb/userlist.h"
#include "support/damage.h"
#include "support/fake_sdk.h"
#include "support/fault_vfs.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/sqlite_hooks.h"
#include "support/syslog_capture.h"

// The library's fchownat, interposed (the test program exports it, so the
// library's call comes here): with a name set, right after a change of
// owner succeeds, a second name is given to the file, as an account racing
// the handover in its folder would.
namespace {
std::string g_link_after_give;
}  // namespace

extern "C" int fchownat(int folder, const char* path, uid_t owner, gid_t group, int flags) {
  const int rc = static_cast<int>(syscall(SYS_fchownat, folder, path, owner, group, flags));
  if (rc == 0 && !g_link_after_give.empty()) {
    const std::string name = g_link_after_give;
    g_link_after_give.clear();
    if (linkat(folder, path, AT_FDCWD, name.c_str(), flags & AT_EMPTY_PATH) != 0) {
      std::perror("linkat");
    }
  }
  return rc;
}

namespace {

using ORVALoginService::DBSetupHandler;
using testsupport::SqliteDb;

// An unprivileged account, and a third one that owns nothing of the setup's.
constexpr uid_t kAccount = 65534;
constexpr uid_t kThirdAccount = 4242;

// SetupDB's result; false when it raised, and then `raised` says what.
// What follows the name of a file of root's that setup refuses in the
// account's folder.
constexpr const char kRootsFileLine[] =
    " belongs to root: setup gives the account only the files it makes itself; move it away (or, "
    "if it is the account's database, give it to the account) and run setup again";

bool SetupOrFalse(DBSetupHandler& handler, std::string* raised = nullptr) {
  try {
    return handler.SetupDB();
  } catch (const soci::soci_error& error) {
    if (raised != nullptr) *raised = error.what();
    return false;
  }
}

class SetupTest : public testsupport::FakeSdkTest {
 protected:
  void SetUp() override {
    FakeSdkTest::SetUp();
    testsupport::fault_vfs::Disarm();
  }
  void TearDown() override {
    testsupport::fault_vfs::Disarm();
    FakeSdkTest::TearDown();
  }

  // The stored version as another connection reads it; -100 without one.
  long long StoredVersion() {
    SqliteDb db(DbPath());
    if (!db.HasTable("config")) return -100;
    std::vector<std::string> v = db.Column("SELECT value FROM config WHERE key = 'version'");
    return v.empty() || v[0] == "<NULL>" ? -100 : std::stoll(v[0]);
  }
};

TEST_F(SetupTest, Constants_AndHandlerTable) {
  EXPECT_EQ(DBSetupHandler::kNewestDBVersion, 1);
  EXPECT_EQ(ORVALoginService::internal::version_handler_map[0].version, 1);
  EXPECT_EQ(ORVALoginService::internal::version_handler_map[0].handler,
            &ORVALoginService::internal::V1_CreateDatabase);
  EXPECT_EQ(ORVALoginService::internal::version_handler_map[1].version, INT32_MAX);
  EXPECT_EQ(ORVALoginService::internal::version_handler_map[1].handler, nullptr);
}

TEST_F(SetupTest, UnknownAccount_EmptyPathAndSetupTouchesNothing) {
  testsupport::fake_sdk::script().dir_result = -1;
  DBSetupHandler handler("ghost");
  EXPECT_EQ(handler.db_path(), "");
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 2u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp", "Failed to get preference folder"), 1);
  EXPECT_EQ(testsupport::syslog_capture::Count("setup.cpp", "Failed to get DB path"), 1);
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());

  testsupport::syslog_capture::Clear();
  EXPECT_FALSE(handler.SetupDB());
  EXPECT_FALSE(handler.SetupDB());
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0);
  EXPECT_TRUE(testsupport::ListDir(dir_).empty());
}

// A version read on the empty path says why the path is empty.
TEST_F(SetupTest, EmptyPath_VersionReadSaysWhy) {
  testsupport::fake_sdk::script().dir_result = -1;
  testsupport::fake_sdk::script().dir_errno = EMFILE;
  const DBSetupHandler handler("acct");
  EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp",
                                               "Failed to get preference folder: Too many open "
                                               "files"),
            1)
      << testsupport::syslog_capture::Dump();
  try {
    (void)handler.GetDBVersion();
    ADD_FAILURE() << "a version was read";
  } catch (const soci::soci_error& error) {
    EXPECT_EQ(std::string(error.what())
                  .rfind("Cannot open a database with an empty path: the platform named no "
                         "preference folder for the account when the path was resolved",
                         0),
              0u)
        << error.what();
  }
  EXPECT_TRUE(testsupport::ListDir(dir_).empty());
}

TEST_F(SetupTest, SetDBPath_FailureKeepsTheEarlierPath) {
  DBSetupHandler handler("acct");
  ASSERT_EQ(handler.db_path(), DbPath());
  testsupport::fake_sdk::script().dir_result = -1;
  EXPECT_FALSE(handler.SetDBPath());
  EXPECT_EQ(handler.db_path(), DbPath());
  testsupport::fake_sdk::script().dir_result = 0;
  testsupport::fake_sdk::script().folder = "/elsewhere";
  EXPECT_TRUE(handler.SetDBPath());
  EXPECT_EQ(handler.db_path(), "/elsewhere/loginservice.db");
}

TEST_F(SetupTest, FirstSetup_CreatesDatabaseAndSecondReturnsAtOnce) {
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.DoesDBExist());
  ASSERT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_users, std::vector<std::string>{"acct"});
  EXPECT_TRUE(handler.DoesDBExist());
  EXPECT_EQ(handler.GetDBVersion(), 1);

  {
    SqliteDb db(DbPath());
    EXPECT_TRUE(db.HasTable("user"));
    EXPECT_EQ(db.Int("PRAGMA page_size"), 4096);
    EXPECT_EQ(db.Int("PRAGMA auto_vacuum"), 1) << "FULL";
    EXPECT_EQ(db.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }

  ASSERT_TRUE(handler.SetupDB());
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1)
      << "a database at version 1 needs nothing";
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

TEST_F(SetupTest, GetDBVersion_ZeroAndLoggedWhenTheSelectFails) {
  SqliteDb(DbPath()).Exec("CREATE TABLE other (x)");
  DBSetupHandler handler("acct");
  EXPECT_EQ(handler.GetDBVersion(), 0);
  EXPECT_EQ(testsupport::syslog_capture::Count("setup.cpp",
                                               "check version failed: no such table: config"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
}

// The states SetupDB finds. `prepare` builds the file; "script ran" is told
// by the table user that only the schema script makes.
struct StateCase {
  const char* label;
  std::function<void(const std::string& path)> prepare;
  bool script_runs;
  const char* check_version_line;  // the cause of the "check version failed" line, or null
  int ugid_calls;
  int ugid_calls_as_root = -1;  // when root sets up: -1, the same
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.label; }

void MakeDb(const std::string& path, const std::string& sql) { SqliteDb(path).Exec(sql); }

// Stored versions beyond 32 bits are held to the 32-bit range rather than
// wrapped: a newer database is never taken for an old one and overwritten.
struct WideVersionCase {
  const char* label;
  const char* stored;  // SQL literal
  std::int32_t read;
  const char* kept;  // the stored value after SetupDB, as text
};

class SetupWideVersionTest : public SetupTest,
                             public ::testing::WithParamInterface<WideVersionCase> {};

TEST_P(SetupWideVersionTest, GetDBVersion_HoldsWideValuesToTheRange) {
  MakeDb(DbPath(), std::string("CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                               "INSERT INTO config VALUES ('version', ") +
                       GetParam().stored + ")");
  DBSetupHandler handler("acct");
  EXPECT_EQ(handler.GetDBVersion(), GetParam().read);
  EXPECT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(SqliteDb(DbPath()).Column("SELECT value FROM config WHERE key = 'version'"),
            std::vector<std::string>{GetParam().kept});
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SetupWideVersionTest,
    ::testing::Values(WideVersionCase{"TwoToThe32PlusOne", "4294967297", INT32_MAX, "4294967297"},
                      WideVersionCase{"TwoToThe32", "4294967296", INT32_MAX, "4294967296"},
                      WideVersionCase{"Largest64Bit", "9223372036854775807", INT32_MAX,
                                      "9223372036854775807"},
                      WideVersionCase{"Largest32Bit", "2147483647", INT32_MAX, "2147483647"},
                      WideVersionCase{"Negative", "-1", -1, "1"},
                      WideVersionCase{"BelowThe32BitRange", "-4294967295", INT32_MIN, "1"}),
    [](const ::testing::TestParamInfo<WideVersionCase>& info) { return info.param.label; });

class SetupStateTest : public SetupTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SetupStateTest, SetupDB_FollowsTheStateTable) {
  const StateCase& c = GetParam();
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  c.prepare(DbPath());
  DBSetupHandler handler("acct");
  EXPECT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  if (geteuid() == 0) {
    // True means the account can use its database: its files are the
    // account's.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      if (lstat((DbPath() + suffix).c_str(), &st) == 0) {
        EXPECT_EQ(st.st_uid, kAccount) << "loginservice.db" << suffix << " is not the account's";
      }
    }
  }
  const size_t lines = c.check_version_line != nullptr ? 1 : 0;
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), lines)
      << testsupport::syslog_capture::Dump();
  if (c.check_version_line != nullptr) {
    EXPECT_EQ(testsupport::syslog_capture::Count(
                  "setup.cpp", std::string("check version failed: ") + c.check_version_line),
              1)
        << testsupport::syslog_capture::Dump();
  }
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls,
            geteuid() == 0 && c.ugid_calls_as_root >= 0 ? c.ugid_calls_as_root : c.ugid_calls);
  EXPECT_EQ(SqliteDb(DbPath()).HasTable("user"), c.script_runs);
  if (c.script_runs) {
    EXPECT_EQ(StoredVersion(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, SetupStateTest,
    ::testing::Values(
        StateCase{"NoFile", [](const std::string&) {}, true, nullptr, 1},
        StateCase{"EmptyFile",
                  [](const std::string& p) { ASSERT_TRUE(testsupport::WriteFile(p, "")); }, true, 0,
                  1},
        StateCase{"VersionOne",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', 1)");
                    if (geteuid() == 0) {
                      ASSERT_EQ(chown(p.c_str(), kAccount, kAccount), 0);
                    }
                  },
                  false, nullptr, 0},
        // What root's setup leaves when the lookup of the ids failed after
        // the creation: handed over now, never taken for done.
        StateCase{"VersionOneOfRoot",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', 1)");
                  },
                  false, nullptr, 0, 1},
        // SQLite finds a table whatever the case of its name: a newer
        // version there is kept, never overwritten with version 1.
        StateCase{"VersionTwoInATableWrittenConfig",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE Config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO Config VALUES ('version', 2)");
                  },
                  false, nullptr, 1},
        StateCase{"NoConfigTable", [](const std::string& p) { MakeDb(p, "CREATE TABLE x (y)"); },
                  true, "no such table: config", 1},
        StateCase{"NoVersionRow",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('other', 1)");
                  },
                  true, "no version row", 1},
        StateCase{"NullVersion",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', NULL)");
                  },
                  true, "the version is NULL", 1},
        StateCase{"VersionZero",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', 0)");
                  },
                  true, nullptr, 1},
        StateCase{"VersionMinusThree",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', -3)");
                  },
                  true, nullptr, 1},
        StateCase{"VersionTwo",
                  [](const std::string& p) {
                    MakeDb(p,
                           "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                           "INSERT INTO config VALUES ('version', 2)");
                  },
                  false, nullptr, 1}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.label; });

TEST_F(SetupTest, SetupDB_VersionTwoStaysTwo) {
  MakeDb(DbPath(),
         "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
         "INSERT INTO config VALUES ('version', 2)");
  DBSetupHandler handler("acct");
  ASSERT_TRUE(handler.SetupDB());
  ASSERT_TRUE(handler.SetupDB());
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 2)
      << "a newer version runs no handler but every id lookup";
  EXPECT_EQ(handler.GetDBVersion(), 2);
}

// A file that takes the version row and still does not give it back (here
// a `config` of the account's without a key, whose older row comes first;
// a damaged index does the same) is not set up: the script's version is
// read back before its transaction commits, and nothing of it is kept.
TEST_F(SetupTest, SetupDB_VersionThatDoesNotReadBackIsAFailure) {
  MakeDb(DbPath(),
         "CREATE TABLE config (key TEXT, value INTEGER); INSERT INTO config VALUES "
         "('version', 0)");
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB()) << "a database that reads as version 0 was called set up";
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version 0 read back after the script ran"),
      1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version handler 1 failed, db upgrade abort"),
      1)
      << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0) << "a failed setup was handed over";
  SqliteDb db(DbPath());
  EXPECT_FALSE(db.HasTable("user")) << "the failed creation was committed";
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM config"), 1) << "the failed creation was committed";
}

// A view that SQLite finds under the name config is read as SQLite reads
// it, and refused for the code it holds: the database is left as it is,
// never taken for one without a version and overwritten.
TEST_F(SetupTest, SetupDB_ViewNamedConfigIsRefusedNotOverwritten) {
  MakeDb(DbPath(),
         "CREATE TABLE kept (key TEXT, value INTEGER); INSERT INTO kept VALUES ('version', 2);"
         "CREATE VIEW config AS SELECT * FROM kept");
  DBSetupHandler handler("acct");
  try {
    (void)handler.SetupDB();
    ADD_FAILURE() << "a database whose version sits behind a view was set up";
  } catch (const soci::soci_error& error) {
    EXPECT_NE(std::string(error.what()).find("view \"config\""), std::string::npos) << error.what();
  }
  SqliteDb db(DbPath());
  EXPECT_FALSE(db.HasTable("user")) << "the creation handler ran over the database";
  EXPECT_EQ(db.Int("SELECT value FROM kept"), 2);
}

// A handover that an account races (the file gets a second name right
// after its owner changed) is undone: the file has its owner, group and
// mode back, set-id bits included, and the setup says it failed.
TEST_F(SetupTest, SetupDB_RacedHandoverIsUndoneWithItsMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  ASSERT_TRUE(ORVALoginService::internal::V1_CreateDatabase(DbPath()));
  ASSERT_EQ(chmod(DbPath().c_str(), 06640), 0);
  struct stat before {};
  ASSERT_EQ(lstat(DbPath().c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 0u);

  g_link_after_give = Path("second-name");
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB()) << "a handover that was undone was reported as done";
  g_link_after_give.clear();
  struct stat after {};
  ASSERT_EQ(lstat(DbPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 2u) << "the race did not happen";
  EXPECT_EQ(after.st_uid, before.st_uid) << "the raced file was left to the account";
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "the mode was not put back";
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "setup.cpp", "could not give " + DbPath() +
                                 " to uid 65534: it got another name or was replaced while it "
                                 "was given; the change was undone"),
            1)
      << testsupport::syslog_capture::Dump();
}

TEST_F(SetupTest, SetupDB_DirectoryAtThePathRaises) {
  ASSERT_EQ(mkdir(DbPath().c_str(), 0700), 0);
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.DoesDBExist());
  EXPECT_THROW((void)handler.SetupDB(), soci::soci_error);
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0);
}

TEST_F(SetupTest, FailingScript_KeepsNoneOfItsWorkAndIsNotGivenAway) {
  // An index named "user" makes the script's last statement fail after the
  // table config and its version row were made.
  MakeDb(DbPath(), "CREATE TABLE t (x); CREATE INDEX user ON t (x)");
  testsupport::fake_sdk::script().uid = 12345;
  testsupport::fake_sdk::script().gid = 12345;
  const uid_t owner = testsupport::OwnerOf(DbPath());
  DBSetupHandler handler("acct");

  EXPECT_FALSE(handler.SetupDB());
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version handler 1 failed, db upgrade abort"),
      1)
      << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0);
  EXPECT_EQ(testsupport::OwnerOf(DbPath()), owner);
  {
    SqliteDb db(DbPath());
    EXPECT_FALSE(db.HasTable("config")) << "statements before the failing one were kept";
    EXPECT_TRUE(db.HasTable("t"));
  }

  testsupport::syslog_capture::Clear();
  EXPECT_FALSE(handler.SetupDB()) << "the next setup runs the script again";
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version handler 1 failed, db upgrade abort"),
      1);
}

// --- A creation statement that fails ---

// Fails every write and sync while SQLite runs one statement, on whichever
// connection runs it, and records every statement started meanwhile.
class FailWritesDuring {
 public:
  explicit FailWritesDuring(const std::string& target) {
    testsupport::WatchEveryConnection([this, target](const std::string& statement, bool finished) {
      if (!finished) started_.push_back(statement);
      testsupport::fault_vfs::FailWrites(statement == target && !finished);
    });
  }
  ~FailWritesDuring() {
    testsupport::StopWatchingEveryConnection();
    testsupport::fault_vfs::Disarm();
  }
  FailWritesDuring(const FailWritesDuring&) = delete;
  FailWritesDuring& operator=(const FailWritesDuring&) = delete;

  const std::vector<std::string>& started() const { return started_; }

 private:
  std::vector<std::string> started_;
};

struct CreationFaultCase {
  const char* label;
  const char* statement;  // the one statement whose writes fail
  const char* file;       // and the line it is reported with
  const char* message;
  bool script_runs;
};

void PrintTo(const CreationFaultCase& c, std::ostream* out) { *out << c.label; }

class SetupCreationFaultTest : public SetupTest,
                               public ::testing::WithParamInterface<CreationFaultCase> {};

TEST_P(SetupCreationFaultTest, FailedCreationStatement_NoDatabaseCreatedAndItsLineOnce) {
  const CreationFaultCase& c = GetParam();
  DBSetupHandler handler("acct");
  bool result = true;
  int failed_calls = 0;
  int script_statements = 0;
  {
    FailWritesDuring fault(c.statement);
    result = handler.SetupDB();
    failed_calls = testsupport::fault_vfs::FailedCalls();
    for (const std::string& statement : fault.started()) {
      if (statement.find("CREATE TABLE") != std::string::npos) ++script_statements;
    }
  }
  EXPECT_GT(failed_calls, 0) << "the fault never hit " << c.statement;
  EXPECT_FALSE(result) << "a creation whose " << c.statement << " failed was reported as done";
  EXPECT_EQ(testsupport::syslog_capture::CountWithCause(c.file, c.message), 1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version handler 1 failed, db upgrade abort"),
      1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 2u) << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  if (c.script_runs) {
    EXPECT_GT(script_statements, 0) << "the fault hit before the schema script";
  } else {
    EXPECT_EQ(script_statements, 0) << "the schema script ran after " << c.statement << " failed";
  }
  EXPECT_FALSE(SqliteDb(DbPath()).HasTable("user")) << "the failed creation's work was kept";
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0)
      << "a failed creation is not given to the account";
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SetupCreationFaultTest,
    ::testing::Values(CreationFaultCase{"JournalModePragma", "PRAGMA journal_mode = WAL",
                                        "setup.cpp", "setup pragma failed", false},
                      CreationFaultCase{"Commit", "COMMIT", "lssession.cpp",
                                        "Failed to commit transaction", true}),
    [](const ::testing::TestParamInfo<CreationFaultCase>& info) { return info.param.label; });

// On a file that has pages, WAL mode is entered after the creation's
// commit, the one step that cannot be undone: when it fails, the setup is
// false with its line, and the database, complete, stays in rollback mode,
// which the next setup takes as it is.
TEST_F(SetupTest, WalSwitchAfterTheCommitFails_FalseAndTheDatabaseStaysInRollbackMode) {
  MakeDb(DbPath(), "CREATE TABLE x (y)");
  DBSetupHandler handler("acct");
  bool result = true;
  {
    FailWritesDuring fault("PRAGMA journal_mode = WAL");
    result = handler.SetupDB();
    EXPECT_GT(testsupport::fault_vfs::FailedCalls(), 0) << "the fault never hit the switch";
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(testsupport::syslog_capture::CountWithCause("setup.cpp", "setup pragma failed"), 1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(
      testsupport::syslog_capture::Count("setup.cpp", "version handler 1 failed, db upgrade abort"),
      1)
      << testsupport::syslog_capture::Dump();
  {
    SqliteDb db(DbPath());
    EXPECT_EQ(db.Column("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_TRUE(db.HasTable("user"));
  }
  EXPECT_EQ(StoredVersion(), 1);
  testsupport::syslog_capture::Clear();
  EXPECT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
}

TEST_F(SetupTest, FailingIdLookup_FalseWithoutLineAfterTheScriptRan) {
  testsupport::fake_sdk::script().ugid_result = -1;
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB());
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  EXPECT_EQ(handler.GetDBVersion(), 1) << "the handlers' work stays";
  EXPECT_EQ(testsupport::OwnerOf(DbPath()), geteuid()) << "the file keeps its owner";
}

TEST_F(SetupTest, GivesTheFileToTheAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files away";
  testsupport::fake_sdk::script().uid = 65534;
  testsupport::fake_sdk::script().gid = 65534;
  DBSetupHandler handler("acct");
  ASSERT_TRUE(handler.SetupDB());
  struct stat st;
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(testsupport::OwnerOf(dir_), 0u) << "only the database file is given away";
}

// Runs `body` in a child process as the account `uid`:`gid` (ids that need
// no account entry); its exit status (1: body returned false, 120: it
// raised, which is also printed).
int RunAs(uid_t uid, gid_t gid, const std::function<bool()>& body) {
  const int status = testsupport::RunInChild(
      [&] { return testsupport::DropPrivilegesTo(uid, gid) && body() ? 0 : 1; });
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A caller that is not root cannot give its files away: the result stays
// true, and one line says which file kept its owner and why.
TEST_F(SetupTest, FailingChown_StillTrueWithOneLine) {
  testsupport::fake_sdk::script().uid = 0;
  testsupport::fake_sdk::script().gid = 0;
  const std::string line = "could not give " + DbPath() + " to uid 0: Operation not permitted";
  const auto setup = [&line] {
    DBSetupHandler handler("acct");
    return handler.SetupDB() && testsupport::syslog_capture::Lines().size() == 1 &&
           testsupport::syslog_capture::Count("setup.cpp", line) == 1 &&
           testsupport::syslog_capture::AllAtLibraryPriority();
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(setup()) << testsupport::syslog_capture::Dump();
    return;
  }
  // As root no chown fails, so the setup runs as an unprivileged account
  // that tries to give its file to root.
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  const int status = RunAs(65534, 65534, [&setup] {
    const bool done = setup();
    if (!done) std::fprintf(stderr, "%s", testsupport::syslog_capture::Dump().c_str());
    return done;
  });
  EXPECT_EQ(status, 0) << "SetupDB returned false after a failed chown, or not with its one line";
  EXPECT_EQ(testsupport::OwnerOf(DbPath()), 65534u);
}

// Root in the account's folder looks the account's ids up before any
// handler runs (its handlers run with those ids): a failed lookup leaves
// nothing behind, where a setup with the caller's own rights runs the
// handlers first (FailingIdLookup_FalseWithoutLineAfterTheScriptRan).
TEST_F(SetupTest, FailingIdLookup_InTheAccountsFolderFalseBeforeAnyHandlerRan) {
  if (geteuid() != 0) GTEST_SKIP() << "only root works in another account's folder";
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
  testsupport::fake_sdk::script().ugid_result = -1;
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB());
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  EXPECT_TRUE(testsupport::ListDir(dir_).empty()) << "a handler ran before the lookup";
}

// The creation's pragmas run in their order, outside any transaction and
// before the first statement of the script.
TEST_F(SetupTest, Creation_PragmasInOrderBeforeTheTransactionAndTheScript) {
  std::vector<std::string> started;
  testsupport::WatchEveryConnection([&started](const std::string& statement, bool finished) {
    if (!finished) started.push_back(statement);
  });
  DBSetupHandler handler("acct");
  const bool done = handler.SetupDB();
  testsupport::StopWatchingEveryConnection();
  ASSERT_TRUE(done) << testsupport::syslog_capture::Dump();
  std::vector<std::string> seen;
  for (const std::string& statement : started) {
    if (statement.rfind("PRAGMA page_size =", 0) == 0 ||
        statement.rfind("PRAGMA auto_vacuum", 0) == 0 ||
        statement.rfind("PRAGMA journal_mode", 0) == 0 || statement.rfind("BEGIN", 0) == 0 ||
        statement.rfind("CREATE TABLE IF NOT EXISTS config", 0) == 0) {
      seen.push_back(statement.substr(0, statement.find('(')));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PRAGMA page_size = 4096", "PRAGMA auto_vacuum = FULL",
                                            "PRAGMA journal_mode = WAL", "BEGIN EXCLUSIVE",
                                            "CREATE TABLE IF NOT EXISTS config "}));
}

// Replaces the database file, while SetupDB asks for the ids, with what
// `plant` makes; the file elsewhere that it points at must keep its owner.
struct PlantCase {
  const char* label;
  bool hard_link;
};

class SafeChownTest : public SetupTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(SafeChownTest, SetupDB_DoesNotGiveAwayAFilePlantedAtThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string target = Path("elsewhere");
  ASSERT_TRUE(testsupport::WriteFile(target, "root's file"));
  testsupport::fake_sdk::script().uid = 65534;
  testsupport::fake_sdk::script().gid = 65534;
  const bool hard = GetParam().hard_link;
  const std::string path = DbPath();
  testsupport::fake_sdk::script().on_ugid = [&] {
    ASSERT_EQ(std::rename(path.c_str(), Path("moved.db").c_str()), 0);
    if (hard) {
      ASSERT_EQ(link(target.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string companion = path + suffix;
      std::remove(companion.c_str());
      if (hard) {
        ASSERT_EQ(link(target.c_str(), companion.c_str()), 0);
      } else {
        ASSERT_EQ(symlink(target.c_str(), companion.c_str()), 0);
      }
    }
  };
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB()) << "the account's database was not given to it";
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "setup.cpp",
                "could not give " + path + " to uid 65534: " +
                    (hard ? "it has another name too, or was replaced" : "it is a symbolic link")),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  EXPECT_EQ(testsupport::OwnerOf(target), 0u) << "the planted link's target was given away";
}

INSTANTIATE_TEST_SUITE_P(Links, SafeChownTest,
                         ::testing::Values(PlantCase{"SymbolicLink", false},
                                           PlantCase{"HardLink", true}),
                         [](const ::testing::TestParamInfo<PlantCase>& info) {
                           return info.param.label;
                         });

// Only a regular file is given away: a FIFO of root's put at the -wal while
// SetupDB asks for the ids keeps its owner, and the setup fails with the
// reason.
TEST_F(SetupTest, SetupDB_FifoAtTheWalIsNotGivenAway) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  const std::string wal = DbPath() + "-wal";
  testsupport::fake_sdk::script().on_ugid = [&wal] {
    std::remove(wal.c_str());
    ASSERT_EQ(mkfifo(wal.c_str(), 0600), 0);
  };
  DBSetupHandler handler("acct");
  EXPECT_FALSE(handler.SetupDB());
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "setup.cpp", "could not give " + wal + " to uid 65534: it is not a regular file"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::OwnerOf(wal), 0u) << "the FIFO was given to the account";
}

TEST_F(SetupTest, SetupDB_LinkAtThePathBeforehandLeavesTargetAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testsupport::fake_sdk::script().uid = 65534;
  testsupport::fake_sdk::script().gid = 65534;
  for (bool hard : {false, true}) {
    const std::string target = Path(hard ? "hard-target" : "soft-target");
    MakeDb(target, "CREATE TABLE x (y)");
    std::remove(DbPath().c_str());
    if (hard) {
      ASSERT_EQ(link(target.c_str(), DbPath().c_str()), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), DbPath().c_str()), 0);
    }
    DBSetupHandler handler("acct");
    bool result = true;
    try {
      result = handler.SetupDB();
    } catch (const soci::soci_error&) {
      result = false;
    }
    EXPECT_FALSE(result) << (hard ? "hard" : "symbolic") << " link";
    EXPECT_EQ(testsupport::OwnerOf(target), 0u) << (hard ? "hard" : "symbolic") << " link";
    EXPECT_FALSE(SqliteDb(target).HasTable("user")) << "the link's target was written";
  }
}

TEST_F(SetupTest, SetupDB_ByRootInTheAccountsFolderLooksUpIdsOnlyWhenNeeded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to work in another account's folder";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  testsupport::fake_sdk::script().uid = 65534;
  testsupport::fake_sdk::script().gid = 65534;
  DBSetupHandler handler("acct");
  ASSERT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1) << "a database to create needs the ids";
  EXPECT_EQ(testsupport::OwnerOf(DbPath()), 65534u);

  // Up to date and nothing to hand over: the SDK is not asked (and its
  // failure does not matter), and nothing of root's appears.
  testsupport::fake_sdk::script().ugid_result = -1;
  EXPECT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  for (const std::string& name : testsupport::ListDir(dir_)) {
    EXPECT_EQ(testsupport::OwnerOf(Path(name)), 65534u) << name;
  }

  // A file of root's there is refused, never handed over: no ids are needed.
  ASSERT_TRUE(testsupport::WriteFile(DbPath() + "-shm", ""));
  ASSERT_EQ(chown((DbPath() + "-shm").c_str(), 0, 0), 0);
  EXPECT_FALSE(handler.SetupDB()) << "a file of root's in the account's folder was accepted";
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 1);
  EXPECT_EQ(testsupport::OwnerOf(DbPath() + "-shm"), 0u) << "root's file was given away";
  EXPECT_EQ(testsupport::syslog_capture::Count("setup.cpp", DbPath() + "-shm" + kRootsFileLine), 1)
      << testsupport::syslog_capture::Dump();
}

TEST_F(SetupTest, SetupDB_ByRootInTheAccountsFolderReadsTheVersionOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to work in another account's folder";
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  testsupport::fake_sdk::script().uid = 65534;
  testsupport::fake_sdk::script().gid = 65534;
  MakeDb(DbPath(), "CREATE TABLE x (y)");  // an abandoned creation: no config table
  ASSERT_EQ(chown(DbPath().c_str(), 65534, 65534), 0);
  DBSetupHandler handler("acct");
  ASSERT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("setup.cpp",
                                               "check version failed: no such table: config"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(SqliteDb(DbPath()).HasTable("user"));
}

TEST_F(SetupTest, AccountCanUseItsDatabaseAfterSetupByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up another account's database";
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no account nobody";
  testsupport::fake_sdk::script().pass_through = true;  // the real SDK, under ORVA_PREFERENCE_ROOT
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);

  DBSetupHandler handler("nobody");
  ASSERT_EQ(handler.db_path(), dir_ + "/nobody/loginservice.db");
  ASSERT_TRUE(handler.SetupDB()) << testsupport::syslog_capture::Dump();
  {
    ORVALoginService::UserList users("nobody");
    ASSERT_TRUE(users.Create("by-root", "made by root", "r"));
    Json::Value entry;
    ASSERT_TRUE(users.GetUser("by-root", entry));
  }
  // Root's sessions leave the companion files (kept across closes) behind:
  // they must be the account's, or the account could not write.
  const std::string folder = dir_ + "/nobody";
  ASSERT_FALSE(testsupport::ListDir(folder).empty());
  for (const std::string& name : testsupport::ListDir(folder)) {
    EXPECT_EQ(testsupport::OwnerOf(folder + "/" + name), nobody->pw_uid)
        << name << " is not the account's";
  }

  const int status = RunAs(nobody->pw_uid, nobody->pw_gid, [] {
    ORVALoginService::UserList users("nobody");
    Json::Value entry;
    return users.Create("by-account", "made by the account", "a") &&
           users.Update("by-root", "changed by the account", "a", 5) &&
           users.GetUser("by-root", entry) && entry["name"] == "changed by the account";
  });
  EXPECT_EQ(status, 0) << "the account could not use its own database";
  SqliteDb db(handler.db_path());
  EXPECT_EQ(db.Column("SELECT name FROM user ORDER BY id"),
            (std::vector<std::string>{"made by the account", "changed by the account"}));
}

// --- A root setup on files of other accounts ---

// Another process's connection to the database, which keeps its -wal and
// -shm in being: SQLite removes them when the last connection closes.
class OtherConnection {
 public:
  // Opens `path` in a child process and runs `sql` there.
  OtherConnection(const std::string& path, const std::string& sql) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) return;
    if (pipe(release) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      int code = 0;
      try {
        SqliteDb db(path);
        db.Exec(sql);
        char c = 'r';
        code = write(ready[1], &c, 1) == 1 && read(release[0], &c, 1) >= 0 ? 0 : 2;
      } catch (const std::exception&) {
        code = 1;
      }
      _exit(code);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char c;
    open_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~OtherConnection() { Close(); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;

  bool open() const { return open_; }
  // Closes the connection; the child's exit status (0: all went well).
  int Close() {
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t waited = waitpid(pid_, &status, 0);
    pid_ = 0;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
  int release_ = -1;
  bool open_ = false;
};

// Every connection holds the database file from its first read to its
// close (the -shm is never used): a connection that another program keeps
// open makes setup wait the whole lock wait and fail with that cause,
// giving nothing away; once it has closed, setup gives root's files to the
// account.
TEST_F(SetupTest, SetupDB_ConnectionKeptOpenElsewhere_WaitsThenFailsNamingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up another account's database";
  // Root's folder, which the account may enter but not write in.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  OtherConnection other(DbPath(),
                        "PRAGMA journal_mode = WAL;"
                        "CREATE TABLE config (key TEXT PRIMARY KEY NOT NULL, value INTEGER);"
                        "INSERT INTO config VALUES ('version', 0)");
  ASSERT_TRUE(other.open());

  DBSetupHandler handler("acct");
  std::string raised;
  EXPECT_FALSE(SetupOrFalse(handler, &raised)) << "set up under another open connection";
  EXPECT_NE(raised.find("database is locked (another connection held the database for the whole "
                        "lock wait of 10 seconds)"),
            std::string::npos)
      << raised;
  EXPECT_EQ(testsupport::OwnerOf(DbPath()), 0u) << "a file was given away by a failed setup";
  EXPECT_EQ(other.Close(), 0);

  ASSERT_TRUE(SetupOrFalse(handler, &raised)) << raised << testsupport::syslog_capture::Dump();
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_EQ(testsupport::OwnerOf(DbPath() + suffix), kAccount) << "loginservice.db" << suffix;
  }
  const int status = RunAs(kAccount, kAccount, [] {
    ORVALoginService::UserList users("acct");
    return users.Create("by-account", "made by the account", "a");
  });
  EXPECT_EQ(status, 0) << "the account could not write to its database";
  EXPECT_EQ(SqliteDb(DbPath()).Column("SELECT id FROM user"),
            std::vector<std::string>{"by-account"});
}

TEST_F(SetupTest, SetupDB_ThirdAccountsFileAtThePathIsRefusedAndLeftEmpty) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files for other accounts";
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  // A file that everyone may write, so that only its owner tells it apart.
  ASSERT_TRUE(testsupport::WriteFile(DbPath(), ""));
  ASSERT_EQ(chown(DbPath().c_str(), kThirdAccount, kThirdAccount), 0);
  ASSERT_EQ(chmod(DbPath().c_str(), 0666), 0);

  DBSetupHandler handler("acct");
  EXPECT_FALSE(SetupOrFalse(handler)) << "a file of a third account was taken for the database";
  struct stat st;
  ASSERT_EQ(lstat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the third account's file was written";
  EXPECT_EQ(st.st_uid, kThirdAccount) << "the third account's file was given away";
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A complete database of root's in the account's folder may be any file of
// root's that the account moved there (a rename keeps its owner): it is
// refused and left as it is, never handed over.
TEST_F(SetupTest, SetupDB_RootDatabaseInTheAccountsFolderIsRefusedNotHandedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file for another account";
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  ASSERT_TRUE(ORVALoginService::internal::V1_CreateDatabase(DbPath()));
  ASSERT_EQ(testsupport::OwnerOf(DbPath()), 0u);
  ASSERT_EQ(chmod(DbPath().c_str(), 0600), 0);
  std::string content;
  ASSERT_TRUE(testsupport::ReadFile(DbPath(), content));
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);

  DBSetupHandler handler("acct");
  std::string raised;
  EXPECT_FALSE(SetupOrFalse(handler, &raised)) << "root's file was taken for the account's";
  EXPECT_EQ(raised, "");
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count("setup.cpp", DbPath() + kRootsFileLine), 1)
      << testsupport::syslog_capture::Dump();
  struct stat st;
  ASSERT_EQ(lstat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's file was handed over";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string after;
  ASSERT_TRUE(testsupport::ReadFile(DbPath(), after));
  EXPECT_EQ(after, content) << "root's file was changed";
  EXPECT_EQ(testsupport::fake_sdk::script().ugid_calls, 0) << "refused before any work";
}

// How the setup done as the account ends: `prepare` makes what it finds.
struct AsAccountCase {
  const char* label;
  std::function<void(const std::string& path)> prepare;
};

void PrintTo(const AsAccountCase& c, std::ostream* out) { *out << c.label; }

class SetupAsAccountTest : public SetupTest, public ::testing::WithParamInterface<AsAccountCase> {};

TEST_P(SetupAsAccountTest, SetupDB_ThreadsFileSystemIdsRestoredAfterwards) {
  if (geteuid() != 0) GTEST_SKIP() << "only root sets up as another account";
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  GetParam().prepare(DbPath());
  const testsupport::ThreadRights before = testsupport::CurrentThreadRights();
  ASSERT_EQ(before.uid, 0);
  ASSERT_EQ(before.gid, static_cast<long>(getegid()));

  DBSetupHandler handler("acct");
  SetupOrFalse(handler);
  const testsupport::ThreadRights after = testsupport::CurrentThreadRights();
  // Put back by hand, so that a fault does not spill into later tests.
  setfsuid(geteuid());
  setfsgid(getegid());
  EXPECT_GE(testsupport::fake_sdk::script().ugid_calls, 1)
      << "the setup never looked the account up";
  EXPECT_EQ(after.uid, before.uid) << "the thread still opens files as the account";
  EXPECT_EQ(after.gid, before.gid) << "the thread still opens files as the account's group";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SetupAsAccountTest,
    ::testing::Values(AsAccountCase{"Created", [](const std::string&) {}},
                      // An index named "user" makes the script's last statement fail.
                      AsAccountCase{"ScriptFails",
                                    [](const std::string& p) {
                                      MakeDb(p, "CREATE TABLE t (x); CREATE INDEX user ON t (x)");
                                      ASSERT_EQ(chown(p.c_str(), kAccount, kAccount), 0);
                                    }},
                      AsAccountCase{"Raises",
                                    [](const std::string& p) {
                                      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
                                      ASSERT_EQ(chown(p.c_str(), kAccount, kAccount), 0);
                                    }}),
    [](const ::testing::TestParamInfo<AsAccountCase>& info) { return info.param.label; });

// --- A file the setup must not build on, or must leave as it was ---

// Every file in `dir` with its bytes.
std::map<std::string, std::string> FilesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : testsupport::ListDir(dir)) {
    files[name] = testsupport::ReadFile(dir + "/" + name);
  }
  return files;
}

// The number of the library's lines from `file` whose message holds every
// one of `parts`.
int CountHolding(const std::string& file, const std::vector<std::string>& parts) {
  int count = 0;
  for (const testsupport::syslog_capture::Line& line : testsupport::syslog_capture::Lines()) {
    if (line.text.compare(0, file.size() + 1, file + ":") != 0) continue;
    bool all = true;
    for (const std::string& part : parts) all = all && line.text.find(part) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

// A table of two leaf pages (50 rows of 100 bytes).
void MakeTwoLeafTable(const std::string& path, const std::string& extra) {
  MakeDb(path,
         "CREATE TABLE t (x);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
         " INSERT INTO t SELECT printf('%0100d', i) FROM n;" +
             extra);
}

struct UnchangedCase {
  const char* label;
  std::function<void(const std::string& path)> prepare;
  const char* file;  // the line that names the cause, with these parts
  std::vector<std::string> cause;
};

void PrintTo(const UnchangedCase& c, std::ostream* out) { *out << c.label; }

// Who runs the setup: root in the account's folder, or the account itself.
enum class Runner { kRootInAccountsFolder, kAccount };

class SetupUnchangedTest : public SetupTest,
                           public ::testing::WithParamInterface<std::tuple<UnchangedCase, Runner>> {
};

TEST_P(SetupUnchangedTest, FailedSetup_EveryFileAsItWasAndTheCauseNamed) {
  const UnchangedCase& c = std::get<0>(GetParam());
  const Runner runner = std::get<1>(GetParam());
  if (runner == Runner::kRootInAccountsFolder && geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  c.prepare(DbPath());
  testsupport::fake_sdk::script().uid = kAccount;
  testsupport::fake_sdk::script().gid = kAccount;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
    ASSERT_EQ(chown(DbPath().c_str(), kAccount, kAccount), 0);
  }
  const std::map<std::string, std::string> before = FilesIn(dir_);

  // The setup is false, with the cause's line and the handler's, and no
  // other.
  const auto setup_refused = [&c] {
    DBSetupHandler handler("acct");
    std::string raised;
    const bool result = SetupOrFalse(handler, &raised);
    const bool lines = CountHolding(c.file, c.cause) == 1 &&
                       testsupport::syslog_capture::Count(
                           "setup.cpp", "version handler 1 failed, db upgrade abort") == 1 &&
                       testsupport::syslog_capture::AllAtLibraryPriority();
    if (result || !raised.empty() || !lines) {
      std::fprintf(stderr, "setup %s, raised '%s'; lines:\n%s\n", result ? "true" : "false",
                   raised.c_str(), testsupport::syslog_capture::Dump().c_str());
    }
    return !result && raised.empty() && lines;
  };
  if (runner == Runner::kAccount && geteuid() == 0) {
    EXPECT_EQ(RunAs(kAccount, kAccount, setup_refused), 0);
  } else {
    EXPECT_TRUE(setup_refused());
  }
  const std::map<std::string, std::string> after = FilesIn(dir_);
  EXPECT_EQ(after.size(), before.size()) << "files were added or removed";
  for (const auto& [name, bytes] : before) {
    const auto found = after.find(name);
    ASSERT_NE(found, after.end()) << name << " was removed";
    EXPECT_TRUE(found->second == bytes) << name << " changed";
  }
  EXPECT_FALSE(SqliteDb(DbPath()).HasTable("user"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, SetupUnchangedTest,
    ::testing::Combine(
        ::testing::Values(
            // The account's table, its pages out of order: the file reads,
            // and SQLite's quick check finds the damage.
            UnchangedCase{"TablesWithoutConfigFailingTheQuickCheck",
                          [](const std::string& p) {
                            MakeTwoLeafTable(p, "");
                            std::string why;
                            ASSERT_TRUE(testsupport::SwapRootChildren(p, "t", 100, why)) << why;
                          },
                          "setup.cpp",
                          {"refusing to set up ",
                           "which fails SQLite's quick check: ", "Rowid 100 out of order",
                           "run `orvadevicedb check`", "restore the database from a backup"}},
            // The same, in a file whose header states its size wrongly, as
            // an old writer leaves it (the change counter is not the one the
            // size is valid for): SQLite puts the size right at the start
            // of any write transaction.
            UnchangedCase{"QuickCheckFailureWithAStaleSizeInTheHeader",
                          [](const std::string& p) {
                            MakeTwoLeafTable(p, "");
                            std::string why;
                            ASSERT_TRUE(testsupport::SwapRootChildren(p, "t", 100, why)) << why;
                            std::string bytes = testsupport::ReadFile(p);
                            bytes[31] = static_cast<char>(bytes[31] + 7);  // the size
                            bytes[95] = static_cast<char>(bytes[95] ^ 1);  // valid for
                            ASSERT_TRUE(testsupport::WriteFile(p, bytes));
                          },
                          "setup.cpp",
                          {"which fails SQLite's quick check: ", "Rowid 100 out of order"}},
            // A sound file whose script fails (an index named "user"), with
            // free pages that full auto-vacuum would give back, and in
            // rollback mode, which WAL mode would change.
            UnchangedCase{"SoundFileIncrementalVacuumScriptFails",
                          [](const std::string& p) {
                            MakeDb(p, "PRAGMA auto_vacuum = INCREMENTAL");
                            MakeTwoLeafTable(p, "CREATE INDEX user ON t (x); DELETE FROM t;");
                          },
                          "lssession.cpp",
                          {"failed: there is already an index named user"}}),
        ::testing::Values(Runner::kRootInAccountsFolder, Runner::kAccount)),
    [](const ::testing::TestParamInfo<std::tuple<UnchangedCase, Runner>>& info) {
      return std::string(std::get<0>(info.param).label) +
             (std::get<1>(info.param) == Runner::kAccount ? "_AsTheAccount"
                                                          : "_AsRootInTheAccountsFolder");
    });

}  // namespace

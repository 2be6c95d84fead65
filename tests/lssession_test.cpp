// LSSession: commit and abandon at the session's end, the tag session,
// RestartTransaction, the per-connection pragmas, exact paths, failed
// commits, and the SQL script runner ExecuteSQLFile.
#include "orvadevicedb/lssession.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <soci/soci-backend.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_vfs.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/sqlite_hooks.h"
#include "support/syslog_capture.h"
#include "support/temp_dir.h"

namespace {

using ORVALoginService::LSSession;
using testsupport::SqliteDb;
using testsupport::TransactionCounts;

// Each test works on a fresh session.db that already holds the one-column table t. A session under
// test writes to it and closes, and only then does a separate SqliteDb connection read back what
// stayed. That order matters because a live session holds the file exclusively, so most tests put
// the session in an inner block and check after it. The armed faults and the captured log lines
// live outside the session, which lets a test look at them after its destructor has run.
class LSSessionTest : public testsupport::TempDirTest {
 protected:
  // The faults are disarmed before the table is created, so one still armed from elsewhere cannot
  // fail this setup write.
  void SetUp() override {
    TempDirTest::SetUp();
    testsupport::fault_vfs::Disarm();
    db_path_ = Path("session.db");
    SqliteDb(db_path_).Exec("CREATE TABLE t (v TEXT)");
  }
  // Disarming here covers a test that left early through an ASSERT with its faults still on.
  void TearDown() override {
    testsupport::fault_vfs::Disarm();
    TempDirTest::TearDown();
  }

  // The value goes into the SQL text as it is, so it must not contain a single quote. A failed
  // ASSERT returns from this helper only; the calling test goes on.
  static void Insert(LSSession& session, const std::string& v) {
    ASSERT_TRUE(session.query_session().RawQuery("INSERT INTO t VALUES ('" + v + "')"));
  }
  // Opens a connection of its own, so call it once the session is closed. The rows come back
  // sorted by value, not in the order of insertion, and expected lists must be written that way.
  std::vector<std::string> Stored() {
    return SqliteDb(db_path_).Column("SELECT v FROM t ORDER BY v");
  }
  static long long PragmaValue(LSSession& session, const std::string& name) {
    long long value = -999;
    session.query_session().soci_session() << "PRAGMA " + name, soci::into(value);
    return value;
  }

  std::string db_path_;
};

using Rows = std::vector<std::string>;

// --- The account's rights ---

// Takes `capability` out of the calling thread's effective set (the other
// threads keep theirs); false when that failed.
bool DropThreadCapability(int capability) {
  // A pid of 0 means the calling thread. Version 3 of the interface spreads the capability bits
  // over two 32-bit words, so the kernel fills two data elements; a single one would be overrun.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Picks the word, then the bit in it: CAP_SETUID is 7, so word 0 loses the bit 1 << 7, while a
  // capability numbered 39 would be bit 7 of word 1. The permitted set stays as it was.
  data[capability / 32].effective &= ~(1u << (capability % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Root opening a database in a folder of someone else's takes the folder
// owner's rights for the thread; a thread that may not take them (no
// CAP_SETUID) gets an error that says what the kernel kept, and its own
// file-system ids and supplementary groups back.
TEST_F(LSSessionTest, RightsThatCannotBeTaken_RaiseWithTheCauseAndAreGivenBack) {
  // The chown to another account, setgroups and the session's own change of rights all depend on
  // starting as root.
  if (geteuid() != 0) GTEST_SKIP() << "only root takes an account's rights";
  constexpr uid_t kAccount = 65534;
  // The folder changes hands but session.db inside it does not: it is the folder's owner whose
  // rights the session tries to take.
  ASSERT_EQ(chown(dir_.c_str(), kAccount, kAccount), 0);
  // These live outside the thread and are read only after join(), so they need no lock.
  testsupport::ThreadRights before;
  testsupport::ThreadRights after;
  std::string message;
  bool dropped = false;
  // The lost capability and the changed groups end with this thread, so the tests that follow in
  // the process keep full rights.
  std::thread([&] {
    // This thread alone: groups to be given back, and no CAP_SETUID.
    const gid_t groups[] = {4, 20};
    // The raw system call changes this thread alone, whereas the C library's setgroups applies the
    // change to every thread of the process. An early return leaves `dropped` false, which the
    // ASSERT after the join reports.
    if (syscall(SYS_setgroups, 2, groups) != 0) return;
    // Recorded after the groups are set and before the capability goes, so it is exactly the state
    // the failed open must restore.
    before = testsupport::CurrentThreadRights();
    dropped = DropThreadCapability(CAP_SETUID);
    if (!dropped) return;
    try {
      // If this does not throw, `message` stays empty and the comparison below fails. Only
      // soci_error is caught: any other exception leaving the thread function would terminate the
      // program.
      LSSession session(db_path_);
    } catch (const soci::soci_error& error) {
      message = error.what();
    }
    after = testsupport::CurrentThreadRights();
  }).join();
  ASSERT_TRUE(dropped) << "the thread's CAP_SETUID could not be dropped";
  EXPECT_EQ(message,
            "Cannot work with the rights of uid 65534: the kernel kept the file-system user 0 "
            "(taking another takes CAP_SETUID)");
  // CAP_SETGID was not dropped, so the thread could still change its groups although it could not
  // change its user. Comparing the user id alone would miss a change that was only half undone.
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid) << "the thread kept the account's group";
  EXPECT_EQ(after.groups, before.groups) << "the thread lost its supplementary groups";
}

// --- The session's end ---

TEST_F(LSSessionTest, Destructor_CommitsTheTransaction) {
  // Declared outside the block because the counted commit comes from the session's destructor,
  // which still writes through this pointer's target.
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "a");
    Insert(session, "b");
  }
  EXPECT_EQ(counts.commits, 1) << "both statements belong to one transaction";
  EXPECT_EQ(counts.rollbacks, 0);
  EXPECT_EQ(Stored(), (Rows{"a", "b"}));
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

// One commit is expected although nothing was written: the end of the session goes by the held
// transaction and the flag, not by whether any work was done.
TEST_F(LSSessionTest, EmptySession_CommitsAnEmptyTransaction) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
  }
  EXPECT_EQ(counts.commits, 1);
  EXPECT_EQ(counts.rollbacks, 0);
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

// The flag is read when the session ends, so clearing it after the insert is enough to give up
// work that had already succeeded.
TEST_F(LSSessionTest, ClearedFlag_AbandonsTheTransaction) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "a");
    session.should_commit_ = false;
  }
  EXPECT_EQ(counts.commits, 0);
  EXPECT_EQ(counts.rollbacks, 1);
  EXPECT_TRUE(Stored().empty());
}

// The session has run no statement of the test's, so the lock that keeps the other connection out
// comes from the constructor. The short timeout of 100 ms only bounds how long the other
// connection waits before it gives up.
TEST_F(LSSessionTest, Session_HoldsTheDatabaseExclusively) {
  LSSession session(db_path_);
  SqliteDb other(db_path_);
  other.SetBusyTimeout(100);
  EXPECT_THROW(other.Column("SELECT v FROM t"), std::runtime_error)
      << "another connection could read while the session held its transaction";
}

// With the flag cleared the call leaves the transaction open. The insert is then abandoned by the
// destructor, which is why the stored rows are checked after the block.
TEST_F(LSSessionTest, CommitTransaction_DoesNothingWhenFlagCleared) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "a");
    session.should_commit_ = false;
    session.CommitTransaction();
    EXPECT_EQ(counts.commits, 0);
    EXPECT_FALSE(session.should_commit_) << "CommitTransaction must not touch the flag";
  }
  EXPECT_TRUE(Stored().empty());
}

// A tag session starts with the flag set although it holds no transaction, so should_commit_ alone
// does not tell whether there is anything to commit.
TEST_F(LSSessionTest, CommitTransaction_DoesNothingWithoutTransaction) {
  TransactionCounts counts;
  LSSession session(db_path_, LSSession::not_start_with_transaction_tag());
  testsupport::WatchTransactions(session.query_session(), &counts);
  session.CommitTransaction();
  EXPECT_EQ(counts.commits, 0);
  EXPECT_EQ(counts.rollbacks, 0);
  EXPECT_TRUE(session.should_commit_);
}

// After an explicit commit the session holds no transaction, and its destructor must know that.
// SQLite refuses a COMMIT with none active, so a second attempt would show up as a log line even
// though the count stayed at 1.
TEST_F(LSSessionTest, CommitTransaction_CommitsOnceAndTheSessionEndAddsNothing) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "a");
    session.CommitTransaction();
    EXPECT_EQ(counts.commits, 1);
  }
  // Others see it once the session has closed: the connection holds the
  // file from its first read to its close (exclusive locking mode).
  EXPECT_EQ(SqliteDb(db_path_).Column("SELECT v FROM t"), Rows{"a"});
  EXPECT_EQ(counts.commits, 1);
  EXPECT_EQ(counts.rollbacks, 0);
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

// Without a transaction SQLite commits each insert by itself, giving 2 before the session ends.
// The same 2 afterwards shows that the destructor added nothing, and clearing the flag cannot take
// back rows already stored.
TEST_F(LSSessionTest, TagSession_KeepsEachStatementOnItsOwnAndCommitsNothing) {
  TransactionCounts counts;
  {
    LSSession session(db_path_, LSSession::not_start_with_transaction_tag());
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "a");
    Insert(session, "b");
    EXPECT_EQ(counts.commits, 2) << "each statement takes effect by itself";
    session.should_commit_ = false;  // nothing held, so nothing to abandon
  }
  EXPECT_EQ(counts.commits, 2) << "the end of a tag session issues no commit";
  EXPECT_EQ(counts.rollbacks, 0);
  EXPECT_EQ(Stored(), (Rows{"a", "b"}));
}

// Only \"before\" was committed on its own. The restart opens a transaction around the two later
// inserts, so the cleared flag now has something to abandon: one rollback removes both.
TEST_F(LSSessionTest, RestartTransaction_OnTagSessionBeginsTransaction) {
  TransactionCounts counts;
  {
    LSSession session(db_path_, LSSession::not_start_with_transaction_tag());
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "before");
    session.RestartTransaction();
    EXPECT_TRUE(session.should_commit_);
    Insert(session, "after1");
    Insert(session, "after2");
    session.should_commit_ = false;
  }
  EXPECT_EQ(counts.rollbacks, 1);
  EXPECT_EQ(Stored(), Rows{"before"}) << "the work after the restart must be abandoned";
}

// The flag decides what the restart does with the transaction it ends. Here it is false, so
// \"earlier\" is rolled back; the restart then sets it, and the destructor commits \"later\". That
// makes one rollback and one commit in all.
TEST_F(LSSessionTest, RestartTransaction_AfterClearedFlagAbandonsEarlierCommitsLater) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "earlier");
    session.should_commit_ = false;
    session.RestartTransaction();
    EXPECT_TRUE(session.should_commit_) << "RestartTransaction sets the flag again";
    Insert(session, "later");
  }
  EXPECT_EQ(counts.rollbacks, 1);
  EXPECT_EQ(counts.commits, 1);
  EXPECT_EQ(Stored(), Rows{"later"});
}

// A restart whose new transaction cannot begin raises and leaves the flag
// as it was: a cleared flag stays cleared, so the end of the session
// commits nothing the caller gave up.
TEST_F(LSSessionTest, RestartTransaction_ThatCannotBeginLeavesTheFlagAsItWas) {
  // A tag session holds no transaction of its own, so the restart has nothing to end first and
  // goes straight to the begin that fails.
  LSSession session(db_path_, LSSession::not_start_with_transaction_tag());
  session.should_commit_ = false;
  // A transaction begun behind the session's back: its own cannot begin
  // ("cannot start a transaction within a transaction"). (The session holds
  // the file from its first read, so no lock can fail it here.)
  ASSERT_TRUE(session.query_session().RawQuery("BEGIN"));
  EXPECT_THROW(session.RestartTransaction(), soci::soci_error);
  EXPECT_FALSE(session.should_commit_) << "the flag was set for a transaction that never began";
  // Success here shows that the transaction begun by hand was still open: the failed restart did
  // not end it.
  EXPECT_TRUE(session.query_session().RawQuery("ROLLBACK"));
}

// The counterpart of a restart with the flag cleared: the flag is set, so the restart commits
// \"earlier\" before it begins anew. Clearing the flag afterwards reaches only the second
// transaction and loses \"later\" alone.
TEST_F(LSSessionTest, RestartTransaction_WithFlagCommitsEarlierWork) {
  TransactionCounts counts;
  {
    LSSession session(db_path_);
    testsupport::WatchTransactions(session.query_session(), &counts);
    Insert(session, "earlier");
    session.RestartTransaction();
    EXPECT_EQ(counts.commits, 1);
    Insert(session, "later");
    session.should_commit_ = false;
  }
  EXPECT_EQ(Stored(), Rows{"earlier"});
}

// A caller may keep the reference across restarts. The first restart begins from no transaction
// and the second has one to end, so both ways through are covered.
TEST_F(LSSessionTest, QuerySession_SameObjectAcrossRestartTransaction) {
  LSSession session(db_path_, LSSession::not_start_with_transaction_tag());
  orvadbquery::Session* before = &session.query_session();
  session.RestartTransaction();
  session.RestartTransaction();
  EXPECT_EQ(&session.query_session(), before);
}

// --- Pragmas ---

TEST_F(LSSessionTest, Pragmas_AppliedOnEveryConnection) {
  // SQLite keeps these settings per connection, not in the file, so each kind of constructor must
  // apply them itself.
  for (bool tag : {false, true}) {
    std::unique_ptr<LSSession> session =
        tag ? std::make_unique<LSSession>(db_path_, LSSession::not_start_with_transaction_tag())
            : std::make_unique<LSSession>(db_path_);
    EXPECT_EQ(PragmaValue(*session, "cache_size"), 1000) << "tag " << tag;
    EXPECT_EQ(PragmaValue(*session, "temp_store"), 2) << "tag " << tag;
    EXPECT_EQ(PragmaValue(*session, "synchronous"), 1) << "tag " << tag;
  }
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << testsupport::syslog_capture::Dump();
}

TEST_F(LSSessionTest, FailingPragma_LogsOnceAndOrdinarySessionStillBegins) {
  testsupport::fault_vfs::FailNextSharedLocks(1);
  {
    LSSession session(db_path_);
    EXPECT_EQ(testsupport::fault_vfs::FailedCalls(), 1);
    // An ASSERT, because the checks below read Lines()[0], which needs at least one entry.
    ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u)
        << testsupport::syslog_capture::Dump();
    // SQLite's message, then what the system said (the injected failure's
    // errno is whatever the thread had).
    EXPECT_EQ(
        testsupport::syslog_capture::CountWithCause("lssession.cpp", "Failed to setup pragmas"), 1)
        << testsupport::syslog_capture::Dump();
    EXPECT_NE(testsupport::syslog_capture::Lines()[0].text.find(
                  "Failed to setup pragmas: disk I/O error (extended result code 3850, system "
                  "error "),
              std::string::npos)
        << testsupport::syslog_capture::Dump();
    EXPECT_EQ(testsupport::syslog_capture::Lines()[0].priority,
              testsupport::syslog_capture::kLibraryPriority);
    EXPECT_EQ(PragmaValue(session, "temp_store"), 0) << "pragmas after the failing one ran";
    EXPECT_EQ(PragmaValue(session, "synchronous"), 2) << "pragmas after the failing one ran";
    Insert(session, "a");
    session.should_commit_ = false;
  }
  EXPECT_TRUE(Stored().empty()) << "the session held no transaction after a failed pragma";
}

TEST_F(LSSessionTest, FailingPragma_TagSessionOnFileThatIsNoDatabase) {
  ASSERT_TRUE(testsupport::WriteFile(Path("junk.db"), std::string(4096, 'j')));
  // Either session logs the pragmas' failure, then raises where the file is
  // first looked at, before any work is done on it.
  for (const bool tag : {true, false}) {
    SCOPED_TRACE(tag ? "tag session" : "ordinary session");
    // Both kinds of session run in one test, and the lines of the first would otherwise count
    // against the second, which must log exactly one of its own.
    testsupport::syslog_capture::Clear();
    try {
      if (tag) {
        LSSession session(Path("junk.db"), LSSession::not_start_with_transaction_tag());
      } else {
        LSSession session(Path("junk.db"));
      }
      // Reached only when the constructor returned, since a throw skips to the handler.
      ADD_FAILURE() << "a file that is no database must raise";
    } catch (const soci::soci_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot use database \"" + Path("junk.db") + "\": file is not a database");
    }
    EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u)
        << testsupport::syslog_capture::Dump();
    EXPECT_EQ(testsupport::syslog_capture::Count("lssession.cpp",
                                                 "Failed to setup pragmas: file is not a database"),
              1)
        << testsupport::syslog_capture::Dump();
  }
}

// --- Paths ---

class LSSessionPathTest : public testsupport::TempDirTest,
                          public ::testing::WithParamInterface<std::string> {};

// The listing must hold this one name and nothing else, so a name that was cut, decoded or split
// shows up as a different entry. It is taken after the session has closed, when no journal of an
// open transaction can be lying beside the database.
TEST_P(LSSessionPathTest, Open_UsesThePathExactly) {
  const std::string name = GetParam();
  {
    LSSession session(Path(name));
    ASSERT_TRUE(session.query_session().RawQuery("CREATE TABLE t (v TEXT)"));
  }
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{name});
  EXPECT_TRUE(SqliteDb(Path(name)).HasTable("t"));
}

// Names that a parser of connection strings or URIs would change: quotes end a quoted value,
// \"key=value\" and \"timeout=1\" look like options, \"%20\" decodes to a space, and \"?vfs=\"
// would select another VFS. Each must reach the file system byte for byte.
INSTANTIATE_TEST_SUITE_P(Names, LSSessionPathTest,
                         ::testing::Values("with space.db", "double\"quote.db", "\".db",
                                           "key=value.db", "db=\"x\" timeout=1",
                                           "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.db",
                                           "percent%20.db", "x.db?vfs=unix-none"));

// SQLite takes an empty name as a private temporary database that is deleted on close, so a
// session on it would lose its work without an error. Both constructors must refuse it.
TEST_F(LSSessionTest, Open_EmptyPathRaises) {
  EXPECT_THROW(LSSession{""}, soci::soci_error);
  EXPECT_THROW(LSSession("", LSSession::not_start_with_transaction_tag()), soci::soci_error);
}

// --- Files the library refuses to open ---

// Something planted at the database path or beside it; `file` is the name
// ("" the database, "-wal", "-shm"), `kind` what is put there.
struct PlantedCase {
  // Also the name of the test case, so it must be unique and made of letters and digits only.
  const char* label;
  const char* file;
  enum Kind { kSymbolicLink, kHardLink, kFifo, kFolder } kind;
  const char* message;  // after "Cannot open database \"<path>\": "
};

// The fixture's session.db exists here too but plays no part: the cases use a path of their own,
// planted.db, which starts out free.
class LSSessionPlantedTest : public LSSessionTest,
                             public ::testing::WithParamInterface<PlantedCase> {};

// Each case must end in an error that names the reason, for both kinds of session. The FIFO cases
// also guard against hanging, since a plain open of a FIFO can wait for its other end without
// limit.
TEST_P(LSSessionPlantedTest, Open_RefusesWhatIsPlantedAtThePath) {
  const PlantedCase& c = GetParam();
  const std::string path = Path("planted.db");
  const std::string planted = path + c.file;
  const std::string target = Path("target");
  ASSERT_TRUE(testsupport::WriteFile(target, "someone else's file"));
  // For a side file the database itself must be real, so that the refusal can only come from what
  // lies beside it. For the database's own cases the path must stay free, or the link, mkfifo or
  // mkdir below would fail because the name exists.
  if (c.file[0] != '\0') SqliteDb(path).Exec("CREATE TABLE t (v TEXT)");
  switch (c.kind) {
    case PlantedCase::kSymbolicLink:
      ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
      break;
    case PlantedCase::kHardLink:
      ASSERT_EQ(link(target.c_str(), planted.c_str()), 0);
      break;
    case PlantedCase::kFifo:
      ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
      break;
    case PlantedCase::kFolder:
      ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
      break;
  }
  // The second round finds the same planted file, so it also shows that the first refusal did not
  // remove or replace it.
  for (bool tag : {false, true}) {
    try {
      if (tag) {
        LSSession session(path, LSSession::not_start_with_transaction_tag());
      } else {
        LSSession session(path);
      }
      ADD_FAILURE() << "opened with " << c.label << " (tag " << tag << ")";
    } catch (const soci::soci_error& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot open database \"" + path + "\": " + c.message);
    }
  }
  // The target of the links must keep its bytes: a session that followed a link would have worked
  // on this file.
  EXPECT_EQ(testsupport::ReadFile(target), "someone else's file");
}

INSTANTIATE_TEST_SUITE_P(
    Planted, LSSessionPlantedTest,
    ::testing::Values(
        PlantedCase{"DatabaseSymbolicLink", "", PlantedCase::kSymbolicLink,
                    "it is a symbolic link"},
        PlantedCase{"DatabaseHardLink", "", PlantedCase::kHardLink,
                    "it has more than one hard link"},
        PlantedCase{"DatabaseFifo", "", PlantedCase::kFifo, "it is not a regular file"},
        PlantedCase{"DatabaseFolder", "", PlantedCase::kFolder, "it is not a regular file"},
        PlantedCase{"WalSymbolicLink", "-wal", PlantedCase::kSymbolicLink,
                    "its -wal file is a symbolic link"},
        PlantedCase{"WalFifo", "-wal", PlantedCase::kFifo, "its -wal file is not a regular file"},
        PlantedCase{"ShmHardLink", "-shm", PlantedCase::kHardLink,
                    "its -shm file has more than one hard link"},
        PlantedCase{"ShmSymbolicLink", "-shm", PlantedCase::kSymbolicLink,
                    "its -shm file is a symbolic link"},
        PlantedCase{"JournalSymbolicLink", "-journal", PlantedCase::kSymbolicLink,
                    "its -journal file is a symbolic link"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.label; });

// --- A commit that fails ---

TEST_F(LSSessionTest, FailedCommit_LoggedOnceAndTheDestructorDoesNotThrow) {
  // The writes start to fail only after the insert has succeeded, so the failure falls on the
  // commit in the destructor. An exception leaving a destructor normally ends the program, so the
  // error has to be logged instead.
  EXPECT_NO_THROW({
    LSSession session(db_path_);
    Insert(session, "lost");
    testsupport::fault_vfs::FailWrites(true);
  });
  // Needed before the reading connection below opens the same file.
  testsupport::fault_vfs::Disarm();
  EXPECT_EQ(testsupport::syslog_capture::Count("lssession.cpp",
                                               "Failed to commit transaction: disk I/O error"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  EXPECT_TRUE(Stored().empty());
}

TEST_F(LSSessionTest, FailedCommit_ReportedAndNotRetriedAtTheEnd) {
  {
    LSSession session(db_path_);
    Insert(session, "lost");
    testsupport::fault_vfs::FailWrites(true);
    session.CommitTransaction();
    // Writes work again before the session ends. A second commit attempt in the destructor would
    // therefore succeed and store \"lost\", so the empty table afterwards shows that none was
    // made.
    testsupport::fault_vfs::Disarm();
    EXPECT_TRUE(session.commit_failed());
  }
  EXPECT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_TRUE(Stored().empty());
  {
    LSSession session(db_path_);
    Insert(session, "kept");
  }
  EXPECT_EQ(Stored(), Rows{"kept"}) << "the database must be usable after a failed commit";
}

// --- ExecuteSQLFile ---

struct ScriptCase {
  // Becomes the name of the test case, so letters and digits only.
  const char* label;
  std::string script;
  // True also for a script with nothing to run; false as soon as one statement failed, even if
  // later ones ran.
  bool result;
  std::vector<std::string> ran;     // the statements SQLite ran, in order
  std::vector<std::string> tables;  // the tables created
  std::vector<std::string> failed;  // the lines logged, "@" for the script's path
};

class ExecuteSQLFileTest : public LSSessionTest,
                           public ::testing::WithParamInterface<ScriptCase> {};

// Three results are compared for each script: what SQLite ran, which tables exist after the
// commit, and what was logged. The session is left to commit in every case, so the statements that
// worked are kept even when the call returned false.
TEST_P(ExecuteSQLFileTest, ExecuteSQLFile_RunsEveryStatement) {
  const ScriptCase& c = GetParam();
  ASSERT_TRUE(testsupport::WriteFile(Path("script.sql"), c.script));
  std::vector<std::string> ran;
  {
    LSSession session(db_path_);
    // Attached after the constructor, so the session's own BEGIN is not in the list, while the
    // COMMIT at its end is.
    testsupport::WatchStatements(session.query_session(), &ran);
    EXPECT_EQ(session.ExecuteSQLFile(Path("script.sql")), c.result);
  }
  // An ASSERT, because back() and pop_back() on an empty vector are undefined.
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), "COMMIT") << "the session's end commits";
  ran.pop_back();
  EXPECT_EQ(ran, c.ran);
  std::vector<std::string> tables = SqliteDb(db_path_).Column(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 't' ORDER BY name");
  EXPECT_EQ(tables, c.tables);
  // The equal number of lines, together with one match for each expected message below, rules out
  // extra lines as well as missing ones.
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), c.failed.size())
      << "one line for each failing statement\n"
      << testsupport::syslog_capture::Dump();
  // Taken by value since the text is edited. Each message must contain an '@': without one, find()
  // returns npos and replace() throws.
  for (std::string message : c.failed) {
    message.replace(message.find('@'), 1, Path("script.sql"));
    EXPECT_EQ(testsupport::syslog_capture::Count("lssession.cpp", message), 1)
        << testsupport::syslog_capture::Dump();
  }
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
}

// Kept apart from the script text because a hex escape takes in every hex digit that follows:
// written directly before CREATE in one literal, \\xBF would swallow the C as well.
const char kBom[] = "\xEF\xBB\xBF";

// Scripts are cut at each semicolon, even inside a literal. In LiteralWithSemicolonIsCut, ('x;y')
// becomes the pieces \"INSERT INTO a VALUES ('x\" and \"y')\", numbered 2 and 3; both fail to
// compile, so neither appears among the statements run, and piece 4 still creates b. Pieces
// holding only white space or a comment run nothing and are no failure.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ExecuteSQLFileTest,
    ::testing::Values(
        ScriptCase{"EmptyFile", "", true, {}, {}, {}},
        ScriptCase{"OnlySeparatorsAndWhiteSpace", " ;\n;\t\r\n;;\v\f", true, {}, {}, {}},
        ScriptCase{"LastStatementWithoutSemicolon",
                   "CREATE TABLE a (x);CREATE TABLE b (x)",
                   true,
                   {"CREATE TABLE a (x)", "CREATE TABLE b (x)"},
                   {"a", "b"},
                   {}},
        ScriptCase{"RepeatedSemicolons",
                   "CREATE TABLE a (x);;  ;CREATE TABLE b (x);\n",
                   true,
                   {"CREATE TABLE a (x)", "CREATE TABLE b (x)"},
                   {"a", "b"},
                   {}},
        ScriptCase{
            "CrLfLines",
            "CREATE TABLE a (\r\n  x INTEGER,\r\n  y TEXT\r\n);\r\n\r\nCREATE TABLE b (x);\r\n",
            true,
            {"CREATE TABLE a (\r\n  x INTEGER,\r\n  y TEXT\r\n)", "CREATE TABLE b (x)"},
            {"a", "b"},
            {}},
        ScriptCase{"LiteralWithSemicolonIsCut",
                   "CREATE TABLE a (x TEXT);\nINSERT INTO a VALUES ('x;y');\nCREATE TABLE b (x);",
                   false,
                   {"CREATE TABLE a (x TEXT)", "CREATE TABLE b (x)"},
                   {"a", "b"},
                   {"statement 2 of @ failed: unrecognized token: \"'x\"",
                    "statement 3 of @ failed: near \"y\": syntax error"}},
        ScriptCase{"SecondOfThreeFails",
                   "CREATE TABLE a (x);\nCREATE TABLE a (x);\nCREATE TABLE b (x);\n",
                   false,
                   {"CREATE TABLE a (x)", "CREATE TABLE b (x)"},
                   {"a", "b"},
                   {"statement 2 of @ failed: table a already exists"}},
        ScriptCase{"ByteOrderMarkStaysAtTheHead",
                   std::string(kBom) + "CREATE TABLE a (x);\nCREATE TABLE b (x);\n",
                   true,
                   {std::string(kBom) + "CREATE TABLE a (x)", "CREATE TABLE b (x)"},
                   {"a", "b"},
                   {}},
        ScriptCase{"CommentStaysWithItsStatement",
                   "-- heading\nCREATE TABLE a (x);\n",
                   true,
                   {"-- heading\nCREATE TABLE a (x)"},
                   {"a"},
                   {}},
        ScriptCase{"TrailingCommentOnly",
                   "CREATE TABLE a (x);\n-- the end\n",
                   true,
                   {"CREATE TABLE a (x)"},
                   {"a"},
                   {}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.label; });

// Statements that make SQLite end the script's transaction by itself; once
// it has, nothing after them may run on its own outside the transaction.
struct EndedTransactionCase {
  const char* label;
  // Written without its semicolon, which the test adds when it builds the script.
  const char* failing;  // the third statement of the script
  int write_fault;      // SQLite result of the next write, 0 for none
};

class ExecuteSQLFileEndedTest : public LSSessionTest,
                                public ::testing::WithParamInterface<EndedTransactionCase> {};

// Once SQLite has rolled back, the connection is in autocommit, and a later statement would be
// stored at once, beyond the reach of the cleared flag. Table c and the row 'after' would be such
// leftovers; table a and the row 'before' must have gone with the rollback.
TEST_P(ExecuteSQLFileEndedTest, ExecuteSQLFile_StopsOnceSQLiteEndedTheTransaction) {
  const EndedTransactionCase& c = GetParam();
  // Table u already holds 1, so inserting 1 again breaks its UNIQUE rule. Table d gets the rows 1
  // to 60, so joining it with itself gives 60 * 60 = 3600 rows of 4000 bytes, about 14.4 MB. The
  // session's cache of 1000 pages holds about 4 MB at SQLite's default page size of 4096 bytes.
  SqliteDb(db_path_).Exec(
      "CREATE TABLE u (x UNIQUE); INSERT INTO u VALUES (1);"
      "CREATE TABLE d (x); INSERT INTO d WITH RECURSIVE n(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) SELECT i FROM n");
  ASSERT_TRUE(testsupport::WriteFile(
      Path("script.sql"), std::string("CREATE TABLE a (x);\nINSERT INTO t VALUES ('before');\n") +
                              c.failing +
                              ";\nCREATE TABLE c (x);\nINSERT INTO t VALUES ('after');\n"));
  {
    LSSession session(db_path_);
    // Armed once the session is open, so that opening and beginning cannot use up the single
    // failure.
    if (c.write_fault != 0) testsupport::fault_vfs::FailNextWrites(1, c.write_fault);
    EXPECT_FALSE(session.ExecuteSQLFile(Path("script.sql")));
    testsupport::fault_vfs::Disarm();
    session.should_commit_ = false;  // as the setup does after a failed script
  }
  SqliteDb db(db_path_);
  EXPECT_FALSE(db.HasTable("a"));
  EXPECT_FALSE(db.HasTable("c")) << "a statement after the end of the transaction ran on its own";
  EXPECT_TRUE(Stored().empty());
  // Still only the row from the setup: nothing of the large insert may remain.
  EXPECT_EQ(db.Int("SELECT COUNT(*) FROM u"), 1);
  EXPECT_TRUE(testsupport::syslog_capture::AllAtLibraryPriority());
  EXPECT_FALSE(testsupport::syslog_capture::Lines().empty());
}

// More than the session's page cache holds, so that SQLite writes during the
// statement rather than at the commit.
#define ORVA_BIG_INSERT "INSERT INTO u SELECT randomblob(4000) FROM d AS a, d AS b"

INSTANTIATE_TEST_SUITE_P(
    Causes, ExecuteSQLFileEndedTest,
    ::testing::Values(EndedTransactionCase{"ConflictResolvedWithRollback",
                                           "INSERT OR ROLLBACK INTO u VALUES (1)", 0},
                      EndedTransactionCase{"FullDisk", ORVA_BIG_INSERT, SQLITE_FULL},
                      EndedTransactionCase{"IoError", ORVA_BIG_INSERT, SQLITE_IOERR_WRITE}),
    [](const ::testing::TestParamInfo<EndedTransactionCase>& info) { return info.param.label; });

#undef ORVA_BIG_INSERT

// The third statement breaks the UNIQUE rule and, through OR ROLLBACK, ends the transaction. One
// line must tell both the cause and the stop: the fourth statement is neither run nor logged, and
// ending a session whose transaction is already gone adds no line.
TEST_F(LSSessionTest, ExecuteSQLFile_StoppedRunLogsItsCause) {
  ASSERT_TRUE(
      testsupport::WriteFile(Path("script.sql"),
                             "CREATE TABLE u (x UNIQUE);\nINSERT INTO u VALUES (1);\n"
                             "INSERT OR ROLLBACK INTO u VALUES (1);\nCREATE TABLE c (x);\n"));
  {
    LSSession session(db_path_);
    EXPECT_FALSE(session.ExecuteSQLFile(Path("script.sql")));
    session.should_commit_ = false;
  }
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "lssession.cpp", "statement 3 of " + Path("script.sql") +
                                     " failed and ended the transaction, run stopped: UNIQUE "
                                     "constraint failed: u.x"),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_FALSE(SqliteDb(db_path_).HasTable("c"));
}

// The flag stays set after a failed script, so the session still commits what did work. A caller
// who wants all or nothing has to clear should_commit_ when the call returns false.
TEST_F(LSSessionTest, ExecuteSQLFile_LiteralHalvesBothFail) {
  ASSERT_TRUE(testsupport::WriteFile(
      Path("script.sql"), "INSERT INTO t VALUES ('x;y');\nINSERT INTO t VALUES ('z');\n"));
  {
    LSSession session(db_path_);
    EXPECT_FALSE(session.ExecuteSQLFile(Path("script.sql")));
  }
  EXPECT_EQ(Stored(), Rows{"z"}) << "neither half of the cut literal may store anything";
}

// The script succeeds and is still undone by the cleared flag, which shows that ExecuteSQLFile
// neither commits nor opens a transaction of its own.
TEST_F(LSSessionTest, ExecuteSQLFile_RunsInsideTheHeldTransaction) {
  ASSERT_TRUE(
      testsupport::WriteFile(Path("script.sql"), "CREATE TABLE a (x);INSERT INTO t VALUES ('s');"));
  {
    LSSession session(db_path_);
    ASSERT_TRUE(session.ExecuteSQLFile(Path("script.sql")));
    session.should_commit_ = false;
  }
  EXPECT_FALSE(SqliteDb(db_path_).HasTable("a"));
  EXPECT_TRUE(Stored().empty());
}

// The script has to run through without a failing statement, so it must not contain a semicolon
// inside a literal. The checks wait for the session to close, since its end is what commits the
// schema.
TEST_F(LSSessionTest, ExecuteSQLFile_RunsTheSchemaScript) {
  {
    LSSession session(db_path_);
    ASSERT_TRUE(session.ExecuteSQLFile(LOGINSERVICE_SCHEMA_FILE_FOR_TESTS));
  }
  SqliteDb db(db_path_);
  EXPECT_TRUE(db.HasTable("user"));
  EXPECT_EQ(db.Int("SELECT value FROM config WHERE key = 'version'"), 1);
}

struct UnreadableCase {
  // Names the test case and also selects what the test plants at the path. A label without a
  // branch there plants nothing and so behaves like Missing.
  const char* label;
  std::string message;  // followed by the path and the reason
  const char* reason;
};

class ExecuteSQLFileUnreadableTest : public LSSessionTest,
                                     public ::testing::WithParamInterface<UnreadableCase> {};

// The two messages tell how far the call got: a missing file fails at the open, while a folder or
// a FIFO is turned down as not being a regular file. The FIFO has no writer, so a reader that
// waited for one would hang the test.
TEST_P(ExecuteSQLFileUnreadableTest, ExecuteSQLFile_UnreadableFileFailsWithItsLine) {
  const std::string label = GetParam().label;
  const std::string path = Path("script");
  if (label == "Directory") {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  } else if (label == "Fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (label == "DanglingLink") {
    // The link exists but its target does not, and the logged path is still that of the link.
    ASSERT_EQ(symlink(Path("nowhere").c_str(), path.c_str()), 0);
  }
  {
    LSSession session(db_path_);
    EXPECT_FALSE(session.ExecuteSQLFile(path));
    Insert(session, "after");  // the session is left as it was
  }
  ASSERT_EQ(testsupport::syslog_capture::Lines().size(), 1u) << testsupport::syslog_capture::Dump();
  // The parts join up as, for instance, \"failed to open SQL file <path>: No such file or
  // directory\".
  EXPECT_EQ(testsupport::syslog_capture::Count(
                "lssession.cpp", GetParam().message + (" " + path + ": ") + GetParam().reason),
            1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(testsupport::syslog_capture::Lines()[0].priority,
            testsupport::syslog_capture::kLibraryPriority);
  EXPECT_EQ(Stored(), Rows{"after"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExecuteSQLFileUnreadableTest,
    ::testing::Values(
        UnreadableCase{"Missing", "failed to open SQL file", "No such file or directory"},
        UnreadableCase{"DanglingLink", "failed to open SQL file", "No such file or directory"},
        UnreadableCase{"Directory", "failed to read statements from", "not a regular file"},
        UnreadableCase{"Fifo", "failed to read statements from", "not a regular file"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.label; });

TEST_F(LSSessionTest, ExecuteSQLFile_NoReadPermissionFailsToOpen) {
  // Mode 0 does not stop root from reading, so the open would succeed and the test would prove
  // nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_TRUE(testsupport::WriteFile(Path("script.sql"), "CREATE TABLE a (x);"));
  // Taking all rights from the file also shuts out its owner. The file does exist, so the reason
  // logged must be the refused permission and not a missing file.
  ASSERT_EQ(chmod(Path("script.sql").c_str(), 0), 0);
  LSSession session(db_path_);
  EXPECT_FALSE(session.ExecuteSQLFile(Path("script.sql")));
  EXPECT_EQ(
      testsupport::syslog_capture::Count(
          "lssession.cpp", "failed to open SQL file " + Path("script.sql") + ": Permission denied"),
      1)
      << testsupport::syslog_capture::Dump();
}

}  // namespace

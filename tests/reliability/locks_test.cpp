// POSIX locks are per process and per file: closing any descriptor of a
// database file drops every lock the process holds on it, those of other
// connections included. Nothing in the library or the query library may open
// and close a database file behind SQLite's back while another connection of
// the process is reading it; otherwise another process may take the file for
// its own (checkpoint and reset the WAL) and corrupt it.
//
// A connection of the library or of the tool holds the database file from
// its first read to its close (the WAL index in its own memory, none of the
// account's -shm used), so it cannot share the file with another program's
// connection: beside an idle one it waits the whole lock wait and fails,
// naming that cause, and loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"
#include "support/process.h"

namespace reliability {
namespace {

// SQLite's lock bytes: readers hold a read lock on the 510 bytes after
// PENDING_BYTE + 2.
constexpr off_t kSharedFirst = 0x40000000 + 2;
constexpr off_t kSharedSize = 510;

// True when some other process holds a lock that keeps a writer out of the
// database's shared range (asked from a child, which is another process).
bool ReaderLockVisibleFromAnotherProcess(const std::string& path) {
  const int status = RunInChild([&]() -> int {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kSharedFirst;
    probe.l_len = kSharedSize;
    if (fcntl(fd, F_GETLK, &probe) != 0) return 3;
    return probe.l_type == F_UNLCK ? 1 : 0;
  });
  return DescribeStatus(status) == "exit 0";
}

struct Case {
  const char* name;
  std::function<void(const std::string& account)> call;
};

class LockTest : public ::testing::TestWithParam<Case> {};

TEST_P(LockTest, CallInSameProcess_KeepsAnotherConnectionsReadLock) {
  PreferenceRoot root;
  const std::string account = CurrentAccount();
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  const std::string path = root.DatabasePath(account);
  {
    SqliteDb db(path, SqliteDb::kExisting);
    ASSERT_TRUE(db.TryExec("INSERT INTO user (id, name, device) VALUES ('a', 'n', 'd')"));
    // A newer schema version: SetupDB then runs no handler but still gives
    // the file to the account, every time.
    ASSERT_TRUE(db.TryExec("UPDATE config SET value = 2 WHERE key = 'version'"));
  }

  SqliteDb reader(path, SqliteDb::kExisting);
  ASSERT_TRUE(reader.ok()) << reader.error();
  ASSERT_TRUE(reader.TryExec("BEGIN; SELECT count(*) FROM user;"));
  ASSERT_TRUE(ReaderLockVisibleFromAnotherProcess(path)) << "the probe sees no reader at all";

  // The call waits for the reader (every connection holds the file from
  // its first read to its close) and fails; what matters here is that it
  // leaves the reader's lock where it was.
  try {
    GetParam().call(account);
  } catch (const std::exception&) {
  }
  syslog_capture::Take();

  EXPECT_TRUE(ReaderLockVisibleFromAnotherProcess(path))
      << GetParam().name << " dropped the read lock of another connection of the process";
  EXPECT_TRUE(reader.TryExec("COMMIT"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LockTest,
    ::testing::Values(Case{"GetUser",
                           [](const std::string& account) {
                             Json::Value entry;
                             ORVALoginService::UserList(account).GetUser("a", entry);
                           }},
                      Case{"SetupDB",
                           [](const std::string& account) {
                             ORVALoginService::DBSetupHandler(account).SetupDB();
                           }}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// What root's call answered: whether it succeeded, the lines the library
// logged or the tool wrote on standard error, and what it printed.
struct Answer {
  bool ok = false;
  std::vector<syslog_capture::Line> logged;
  std::string errors;
  std::string printed;
};

struct RootCall {
  const char* name;
  std::function<Answer(const std::string& account, const std::string& scratch)> call;
};

// Names the call in test output instead of its bytes.
void PrintTo(const RootCall& call, std::ostream* out) { *out << call.name; }

class BesideAnotherProgram : public ::testing::TestWithParam<RootCall> {};

// The account's records, as its own program stored them.
const std::map<std::string, Row>& StoredRecords() {
  static const std::map<std::string, Row> rows = {
      {"a1", {"first phone", "phone", 1700000000, 1700000001}},
      {"a2", {"second tablet", "tablet", 1700000100, 1700000101}},
  };
  return rows;
}

constexpr const char kLockWaitCause[] =
    " (another connection held the database for the whole lock wait of 10 seconds)";

TEST_P(BesideAnotherProgram,
       AccountsIdleWalConnection_RootWaitsTheLockWaitFailsNamingItLosesNothing) {
  const std::string account = "nobody";
  uid_t uid;
  gid_t gid;
  if (!RunningAsRoot() || !LookUpIds(account, uid, gid)) {
    GTEST_SKIP() << "needs root and the account " << account;
  }
  PreferenceRoot root;
  TempFolder scratch("orvadevicedb-locks");
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  const std::string path = root.DatabasePath(account);
  const int seeded = RunInChild([&]() -> int {
    if (!DropPrivilegesTo(account)) return 90;
    SqliteDb db(path, SqliteDb::kExisting);
    for (const auto& [id, row] : StoredRecords()) {
      db.ExecBound(
          "INSERT INTO user (id, name, device, ctime, mtime) VALUES (?1, ?2, ?3, ?4, ?5)",
          {id, row.name, row.device, std::to_string(row.ctime), std::to_string(row.mtime)});
    }
    return 0;
  });
  ASSERT_EQ(DescribeStatus(seeded), "exit 0");

  // The account's own program: a WAL connection that read once and now
  // sits idle, as a program between two of its reads does.
  testsupport::ReportingChild program([&](int fd) -> int {
    if (!DropPrivilegesTo(account)) return 90;
    SqliteDb db(path, SqliteDb::kExisting);
    if (db.Column("PRAGMA journal_mode") != std::vector<std::string>{"wal"}) return 91;
    if (db.Int("SELECT count(*) FROM user") != static_cast<long long>(StoredRecords().size())) {
      return 92;
    }
    if (write(fd, "idle\n", 5) != 5) return 93;
    for (;;) pause();
  });
  ASSERT_TRUE(program.WaitForLines(1, std::chrono::seconds(10)))
      << "the account's program did not start";

  syslog_capture::Clear();
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = GetParam().call(account, scratch.path() + "/tool");
  const double seconds = SecondsSince(start);
  program.Kill();

  EXPECT_FALSE(answer.ok) << GetParam().name << " answered beside another program's connection "
                          << "after " << seconds << " s: " << answer.printed;
  EXPECT_EQ(answer.printed, "") << "a failure printed records";
  std::string all = answer.errors;
  for (const syslog_capture::Line& line : answer.logged) all += line.text + "\n";
  EXPECT_NE(all.find(std::string("database is locked") + kLockWaitCause), std::string::npos)
      << GetParam().name << " after " << seconds << " s said: " << all;
  // A logged line that names the lock names its cause too, at the
  // library's priority, once.
  int naming = 0;
  for (const syslog_capture::Line& line : answer.logged) {
    if (line.text.find("database is locked") == std::string::npos) continue;
    EXPECT_NE(line.text.find(kLockWaitCause), std::string::npos)
        << "a line names the lock without its cause: " << line.text;
    EXPECT_EQ(line.priority, syslog_capture::kLibraryPriority) << line.text;
    ++naming;
  }
  EXPECT_LE(naming, 1) << syslog_capture::Describe(answer.logged);

  // Nothing lost: the account reads every record back, in a sound file.
  std::map<std::string, Row> rows;
  std::string integrity;
  const int read = RunInChild([&]() -> int {
    if (!DropPrivilegesTo(account)) return 90;
    SqliteDb db(path, SqliteDb::kExisting);
    if (db.IntegrityCheck() != "ok") return 91;
    if (!db.ReadUsers(rows)) return 92;
    return rows == StoredRecords() ? 0 : 93;
  });
  EXPECT_EQ(DescribeStatus(read), "exit 0")
      << "exit 91: the file fails integrity_check, 92: the records cannot be read, "
         "93: they are not the ones stored";
}

// A failure is false or a raised error, either naming its cause.
Answer ListAsRootWithTheLibrary(const std::string& account, const std::string&) {
  Answer answer;
  Json::Value users;
  try {
    answer.ok = ORVALoginService::UserList(account).GetUserList(users);
  } catch (const std::exception& raised) {
    answer.errors = std::string("raised: ") + raised.what() + "\n";
  }
  answer.logged = syslog_capture::Take();
  if (answer.ok) answer.printed = users.toStyledString();
  return answer;
}

Answer ListAsRootWithTheTool(const std::string& account, const std::string& scratch) {
  const testsupport::ToolOutcome outcome =
      testsupport::RunTool(ORVADEVICEDB_TOOL, {"list", account}, scratch);
  Answer answer;
  answer.ok = outcome.status == 0;
  answer.errors = outcome.err;
  answer.printed = outcome.out;
  return answer;
}

INSTANTIATE_TEST_SUITE_P(RootsCalls, BesideAnotherProgram,
                         ::testing::Values(RootCall{"GetUserList", ListAsRootWithTheLibrary},
                                           RootCall{"ToolList", ListAsRootWithTheTool}),
                         [](const ::testing::TestParamInfo<RootCall>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability

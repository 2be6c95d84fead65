// Crashes: a writer killed with SIGKILL at random moments, over and over, on
// the same database; and a setup killed while it creates the database. After
// every kill the database opens, passes SQLite's integrity check and holds
// every change that was acknowledged before the kill.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

namespace reliability {
namespace {

constexpr int kWriterRounds = 100;
constexpr int kSetupRounds = 60;

// A writer that creates records "<prefix><n>" for n = 0, 1, ... and writes
// each id, one line, to `fd` once Create returned true. It runs until it is
// killed (or a Create fails, which it reports as "FAILED").
std::function<int(int fd)> Writer(const std::string& account, const std::string& prefix) {
  return [account, prefix](int fd) {
    ORVALoginService::UserList list(account);
    for (long n = 0;; ++n) {
      const std::string id = prefix + std::to_string(n);
      std::string line;
      try {
        line = list.Create(id, "name " + id, "device " + id) ? id + "\n" : "FAILED " + id + "\n";
      } catch (const std::exception& error) {
        line = std::string("FAILED ") + error.what() + "\n";
      }
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
      if (line.rfind("FAILED", 0) == 0) return 2;
    }
  };
}

TEST(Crash, WriterKilledAtRandomMoments_EveryAcknowledgedIdSurvives) {
  PreferenceRoot root;
  const std::string account = CurrentAccount();
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  const std::string path = root.DatabasePath(account);

  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  std::set<std::string> acknowledged;
  int rounds = 0;
  size_t fewest = SIZE_MAX, most = 0;
  const int total_rounds = kWriterRounds * Scale();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < total_rounds; ++round) {
    testsupport::ReportingChild writer(Writer(account, "r" + std::to_string(round) + "-"));
    ASSERT_GT(writer.pid(), 0) << "no pipe or no fork";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(kill(writer.pid(), SIGKILL), 0);
    int status = 0;
    ASSERT_TRUE(writer.Wait(status)) << "the writer was not reaped";
    const std::vector<std::string> lines = writer.Lines();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << round << ": the writer ended by itself (" << DescribeStatus(status)
        << "), last line: " << (lines.empty() ? "none" : lines.back());
    for (const std::string& id : lines) acknowledged.insert(id);
    fewest = std::min(fewest, lines.size());
    most = std::max(most, lines.size());
    ++rounds;

    // The database opens through the library and holds every acknowledged id.
    Json::Value users;
    ASSERT_NO_THROW(ORVALoginService::UserList(account).GetUserList(users)) << "round " << round;
    std::set<std::string> stored;
    for (const Json::Value& user : users) stored.insert(user["id"].asString());
    for (const std::string& id : acknowledged) {
      ASSERT_EQ(stored.count(id), 1u)
          << "round " << round << ": acknowledged id " << id << " is gone after the kill";
    }
    // And SQLite finds nothing wrong with the file.
    if (round % 10 == 9 || round == total_rounds - 1) {
      SqliteDb db(path, SqliteDb::kExisting);
      ASSERT_TRUE(db.ok()) << db.error();
      ASSERT_EQ(db.IntegrityCheck(), "ok") << "round " << round;
    }
  }
  const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
  EXPECT_TRUE(lines.empty()) << syslog_capture::Describe(lines);

  char text[200];
  std::snprintf(text, sizeof text,
                "%d SIGKILL rounds in %.1f s, %zu acknowledged ids all present "
                "(%zu to %zu per round), integrity ok",
                rounds, SecondsSince(start), acknowledged.size(), fewest, most);
  ReportFigure("crash writer", text);
}

// Checks that `account` itself can change its database (in a child that
// drops to it when the test is root).
void ExpectAccountCanWrite(const std::string& account, const std::string& id) {
  const int status = RunInChild([&]() -> int {
    if (RunningAsRoot() && account != CurrentAccount() && !DropPrivilegesTo(account)) return 10;
    ORVALoginService::UserList list(account);
    if (!list.Create(id, "name", "device")) return 11;
    if (!list.Update(id, "other", "device", 5)) return 12;
    Json::Value entry;
    if (!list.GetUser(id, entry) || entry["name"].asString() != "other") return 13;
    return 0;
  });
  EXPECT_EQ(DescribeStatus(status), "exit 0") << account << " cannot change its own database "
                                              << "(10 drop, 11 create, 12 update, 13 read)";
}

void ExpectOwnedBy(const std::string& path, const std::string& account) {
  uid_t uid;
  gid_t gid;
  ASSERT_TRUE(LookUpIds(account, uid, gid));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_uid, uid) << path << " does not belong to " << account;
  EXPECT_EQ(st.st_gid, gid) << path << " does not belong to " << account << "'s group";
}

TEST(Crash, SetupKilledWhileCreating_NextSetupCompletesAtVersionOne) {
  const std::string account = AccountUnderTest();
  const bool check_owner = RunningAsRoot();

  // How long an undisturbed setup takes, to spread the kills over it.
  double setup_seconds;
  {
    PreferenceRoot root;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
        << syslog_capture::Describe(syslog_capture::Take());
    setup_seconds = SecondsSince(start);
  }
  std::mt19937 random(77);
  std::uniform_int_distribution<int> delay_us(0, static_cast<int>(setup_seconds * 1.5e6) + 200);

  int killed = 0, finished = 0;
  const int total_rounds = kSetupRounds * Scale();
  for (int round = 0; round < total_rounds; ++round) {
    PreferenceRoot root;
    const std::string path = root.DatabasePath(account);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ORVALoginService::DBSetupHandler(account).SetupDB() ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_EQ(DescribeStatus(status), "exit 0") << "round " << round;
      ++finished;
    }

    ORVALoginService::DBSetupHandler handler(account);
    ASSERT_TRUE(handler.SetupDB())
        << "round " << round << ": " << syslog_capture::Describe(syslog_capture::Take());
    EXPECT_EQ(handler.GetDBVersion(), 1) << "round " << round;
    {
      // Closed before the account's own calls, which it would keep waiting.
      SqliteDb db(path, SqliteDb::kExisting);
      ASSERT_TRUE(db.ok()) << db.error();
      EXPECT_EQ(db.IntegrityCheck(), "ok") << "round " << round;
      EXPECT_EQ(db.Version(), 1) << "round " << round;
    }
    if (check_owner) {
      ExpectOwnedBy(path, account);
    }
    ExpectAccountCanWrite(account, "after-" + std::to_string(round));
    if (HasFailure()) break;
    syslog_capture::Take();  // a setup after a kill may log the damage it found
  }

  char text[200];
  std::snprintf(text, sizeof text,
                "%d rounds (%d killed during setup, %d finished first; setup takes %.1f ms), "
                "every following SetupDB reached version 1",
                killed + finished, killed, finished, setup_seconds * 1e3);
  ReportFigure("crash setup", text);
}

// The state a kill leaves when it lands after the schema was committed and
// before the file was given to the account, in a folder that was root's
// then: a complete database that still belongs to root. Found in the
// account's own folder it cannot be told from any file of root's that the
// account moved there, so setup refuses it, says what to do and gives
// nothing away; once it is moved away, setup makes the account's database.
TEST(Crash, SetupKilledAfterCommitBeforeChown_NextSetupRefusesRootsFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to own a file for another account";
  const std::string account = AccountUnderTest();
  ASSERT_NE(account, CurrentAccount());
  PreferenceRoot root;
  ORVALoginService::DBSetupHandler handler(account);  // makes the account's folder
  const std::string path = root.DatabasePath(account);
  const std::string folder = path.substr(0, path.rfind('/'));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Made while the folder was root's: in the account's own folder, root
  // works with the account's rights from the start and leaves no such file.
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  ASSERT_TRUE(ORVALoginService::internal::V1_CreateDatabase(path));
  ASSERT_EQ(chown(folder.c_str(), st.st_uid, st.st_gid), 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  syslog_capture::Take();

  EXPECT_FALSE(handler.SetupDB()) << "root's file was taken for the account's database";
  const std::vector<syslog_capture::Line> lines = syslog_capture::Take();
  ASSERT_EQ(lines.size(), 1u) << syslog_capture::Describe(lines);
  EXPECT_NE(lines[0].text.find(path + " belongs to root: setup gives the account only the files "
                                      "it makes itself; move it away"),
            std::string::npos)
      << lines[0].text;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root's file was given away";

  testsupport::RemoveDatabase(path);
  EXPECT_TRUE(handler.SetupDB()) << syslog_capture::Describe(syslog_capture::Take());
  ExpectOwnedBy(path, account);
  ExpectAccountCanWrite(account, "after-interrupted-setup");
}

}  // namespace
}  // namespace reliability

namespace reliability {
namespace {

// A setup killed while the SDK made the account's folder, before it gave the
// folder away: an empty folder of root's that the account cannot enter.
TEST(Crash, SetupKilledWhileMakingTheFolder_NextSetupGivesFolderToAccount) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root to own a folder for another account";
  const std::string account = AccountUnderTest();
  ASSERT_NE(account, CurrentAccount());
  PreferenceRoot root;
  const std::string folder = root.path() + "/" + account;
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  ASSERT_TRUE(ORVALoginService::DBSetupHandler(account).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  ExpectOwnedBy(folder, account);
  ExpectOwnedBy(root.DatabasePath(account), account);
  ExpectAccountCanWrite(account, "after-interrupted-folder");
}

}  // namespace
}  // namespace reliability

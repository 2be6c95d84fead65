// Restores killed at random moments: the tool copies a large backup into the
// live database and is SIGKILLed somewhere along the way, over and over.
// After every kill the database passes SQLite's integrity check and holds
// exactly the records of the old database or of the new one, never some of
// each. As root the account is a real unprivileged one, and every file the
// killed tool leaves in its folder must be the account's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvadevicedb/userlist.h"
#include "support.h"
#include "support/process.h"

namespace reliability {
namespace {

constexpr int kRounds = 100;
constexpr int kOldRecords = 30000;
constexpr int kNewRecords = 20000;

// Replaces the records of the database at `path` with `count` records "<prefix>N"
// whose names are long enough to spread them over many pages.
void Fill(const std::string& path, const std::string& prefix, int count) {
  SqliteDb db(path, SqliteDb::kExisting);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(
      db.TryExec("BEGIN; DELETE FROM user; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
                 "SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(count - 1) +
                 ") INSERT INTO user (id, name, device, ctime, mtime) SELECT printf('" + prefix +
                 "%06d', i), hex(randomblob(120)), 'device', i, i FROM n; COMMIT"))
      << db.error();
}

TEST(RestoreKill, KilledAtRandomMoments_OldOrNewNeverAMix) {
  const ToolScenario s(ORVADEVICEDB_TOOL);
  ASSERT_TRUE(s.ok()) << "no ids for " << s.account;

  ASSERT_EQ(s.Tool({"setup", s.account}).status, 0);
  const std::string old_file = s.files.path() + "/old.db";
  const std::string new_file = s.files.path() + "/new.db";
  Fill(s.db, "old-", kOldRecords);
  testsupport::ToolOutcome o = s.Tool({"backup", s.account, old_file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  Fill(s.db, "new-", kNewRecords);
  o = s.Tool({"backup", s.account, new_file});
  ASSERT_EQ(o.status, 0) << o.Describe();
  const std::map<std::string, Row> old_records = StoredRecords(old_file);
  const std::map<std::string, Row> new_records = StoredRecords(new_file);
  ASSERT_EQ(old_records.size(), static_cast<size_t>(kOldRecords));
  ASSERT_EQ(new_records.size(), static_cast<size_t>(kNewRecords));

  // How long an undisturbed restore takes, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  o = s.Tool({"restore", s.account, old_file});
  const double restore_seconds = SecondsSince(start);
  ASSERT_EQ(o.status, 0) << o.Describe();
  bool is_old = true;

  std::mt19937 random(5150);
  std::uniform_int_distribution<int> delay_us(0, static_cast<int>(restore_seconds * 1.3e6));
  int killed = 0, finished = 0, ended_old = 0, ended_new = 0;
  const int rounds = kRounds * Scale();
  for (int round = 0; round < rounds; ++round) {
    const std::string scratch = s.files.path() + "/kill";
    const std::string ending =
        KillAfter(ORVADEVICEDB_TOOL, {"restore", s.account, is_old ? new_file : old_file}, scratch,
                  std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(ending == "killed" || ending == "finished") << "round " << round << " " << ending;
    ++(ending == "killed" ? killed : finished);

    // What the killed tool left behind is the account's, before anything
    // else opens the database.
    ASSERT_EQ(testsupport::NotOwnedBy(s.folder, s.uid), std::vector<std::string>())
        << "round " << round << ": not " << s.account << "'s";
    {
      SqliteDb check(s.db, SqliteDb::kExisting);
      ASSERT_TRUE(check.ok()) << check.error();
      ASSERT_EQ(check.IntegrityCheck(), "ok") << "round " << round;
    }
    const std::map<std::string, Row> now = StoredRecords(s.db);
    if (now == old_records) {
      is_old = true;
      ++ended_old;
    } else if (now == new_records) {
      is_old = false;
      ++ended_new;
    } else {
      FAIL() << "round " << round << ": " << now.size()
             << " records that are neither the old database nor the new one";
    }
    if (ending == "finished") {
      ASSERT_EQ(now.size(), static_cast<size_t>(is_old ? kOldRecords : kNewRecords))
          << "round " << round << ": a finished restore left the database it replaced";
    }
  }

  // The account keeps using its database.
  const int status = RunInChild([&]() -> int {
    if (s.account != CurrentAccount() && !DropPrivilegesTo(s.account)) return 10;
    ORVALoginService::UserList list(s.account);
    return list.Create("after", "name", "device") ? 0 : 11;
  });
  EXPECT_EQ(DescribeStatus(status), "exit 0") << s.account << " cannot change its database";
  syslog_capture::Take();

  char text[240];
  std::snprintf(text, sizeof text,
                "%d restores of %d/%d records (%.2f s undisturbed) SIGKILLed at random: %d killed, "
                "%d finished; afterwards %d old, %d new, 0 mixed, integrity ok, files %s's",
                rounds, kOldRecords, kNewRecords, restore_seconds, killed, finished, ended_old,
                ended_new, s.account.c_str());
  ReportFigure("restore kill", text);
}

}  // namespace
}  // namespace reliability

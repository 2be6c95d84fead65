// Recovers killed at random moments: the tool saves a large damaged
// database (a leaf page damaged, or the file cut short) into a fresh one
// and is SIGKILLed somewhere along the way, over and over. After every kill the database is either
// the damaged one, byte for byte (nothing of it is written before the switch commits), or the
// recovered one, which passes SQLite's integrity check and holds exactly the records of the pages
// that were not damaged; never some of each. As root the account is a real unprivileged one, and
// every file the killed tool leaves in its folder must be the account's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "support/damage.h"
#include "support/files.h"
#include "support/process.h"

namespace reliability {
namespace {

constexpr int kRounds = 100;
constexpr int kRecords = 12000;

// The damage a round starts from: made on the database `db` of records
// r000000... (rowids from 1), it removes from `saved` the records it makes
// unreadable, and names itself in `what`.
using Damage = void (*)(const std::string& db, std::map<std::string, Row>& saved,
                        std::string& what);

void KilledAtRandomMoments(const char* name, Damage damage) {
  PreferenceRoot root;
  TempFolder files;
  const std::string account = AccountUnderTest();
  const std::string db = root.DatabasePath(account);
  const std::string folder = db.substr(0, db.rfind('/'));
  uid_t uid;
  gid_t gid;
  ASSERT_TRUE(LookUpIds(account, uid, gid));
  auto tool = [&](const std::vector<std::string>& args) {
    return testsupport::RunTool(ORVADEVICEDB_TOOL, args, files.path() + "/run");
  };

  ASSERT_EQ(tool({"setup", account}).status, 0);
  {
    SqliteDb fill(db, SqliteDb::kExisting);
    ASSERT_TRUE(fill.ok()) << fill.error();
    ASSERT_TRUE(fill.TryExec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRecords - 1) +
        ") INSERT INTO user (id, name, device, ctime, mtime) SELECT printf('r%06d', i), "
        "hex(randomblob(40)), 'device', i, i FROM n; COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"))
        << fill.error();
  }
  // The records of every page but the damaged ones.
  std::map<std::string, Row> saved = StoredRecords(db);
  std::string what;
  damage(db, saved, what);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(chown(db.c_str(), uid, gid), 0);
  const std::string damaged = testsupport::ReadFile(db);
  const auto reset = [&] {
    for (const std::string& name : testsupport::ListDir(folder)) {
      if (name != "loginservice.db") unlink((folder + "/" + name).c_str());
    }
    ASSERT_TRUE(testsupport::WriteFile(db, damaged));
    ASSERT_EQ(chown(db.c_str(), uid, gid), 0);
  };

  // How long an undisturbed recover takes, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  testsupport::ToolOutcome o = tool({"recover", account});
  const double recover_seconds = SecondsSince(start);
  ASSERT_EQ(o.status, 0) << o.Describe();
  ASSERT_EQ(StoredRecords(db), saved);

  std::mt19937 random(5151);
  std::uniform_int_distribution<int> delay_us(0, static_cast<int>(recover_seconds * 1.3e6));
  int killed = 0, finished = 0, ended_damaged = 0, ended_recovered = 0;
  const int rounds = kRounds * Scale();
  for (int round = 0; round < rounds; ++round) {
    reset();
    const std::string scratch = files.path() + "/kill";
    const pid_t pid = testsupport::StartTool(ORVADEVICEDB_TOOL, {"recover", account}, scratch);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    const testsupport::ToolOutcome outcome = testsupport::WaitForTool(pid, scratch);
    if (outcome.status == 128 + SIGKILL) {
      ++killed;
    } else {
      ASSERT_EQ(outcome.status, 0) << "round " << round << " " << outcome.Describe();
      ++finished;
    }

    // What the killed tool left behind is the account's, before anything
    // else opens the database.
    for (const std::string& name : testsupport::ListDir(folder)) {
      struct stat st {};
      ASSERT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
      ASSERT_EQ(st.st_uid, uid) << "round " << round << ": " << name << " is not " << account
                                << "'s";
    }
    std::string integrity;
    {
      SqliteDb check(db, SqliteDb::kExisting);
      ASSERT_TRUE(check.ok()) << check.error();
      integrity = check.IntegrityCheck();
    }
    if (integrity == "ok") {
      ASSERT_EQ(StoredRecords(db), saved)
          << "round " << round << ": a sound database that is not the "
          << "recovered one";
      ++ended_recovered;
    } else {
      ASSERT_NE(outcome.status, 0) << "round " << round << ": a finished recover left the damage";
      ASSERT_TRUE(testsupport::ReadFile(db) == damaged)
          << "round " << round << ": the damaged database was changed, not replaced";
      ++ended_damaged;
    }
  }

  char text[320];
  std::snprintf(text, sizeof text,
                "%d recovers of %d records (%s; %.2f s undisturbed) "
                "SIGKILLed at random: %d killed, %d finished; afterwards %d damaged, %d recovered, "
                "0 mixed, files %s's",
                rounds, kRecords, what.c_str(), recover_seconds, killed, finished, ended_damaged,
                ended_recovered, account.c_str());
  ReportFigure(name, text);
}

// Removes from `saved` the records of the rowids `rowids`.
void Unreadable(const std::vector<long long>& rowids, std::map<std::string, Row>& saved) {
  for (const long long rowid : rowids) {
    char id[32];
    std::snprintf(id, sizeof id, "r%06lld", rowid - 1);  // rowids from 1, ids from 0
    ASSERT_EQ(saved.erase(id), 1u) << id;
  }
}

// One leaf page damaged: the recovered database is copied in under the
// database's lock.
TEST(RecoverKill, KilledAtRandomMoments_DamagedOrRecoveredNeverAMix) {
  KilledAtRandomMoments("recover kill", [](const std::string& db, std::map<std::string, Row>& saved,
                                           std::string& what) {
    std::vector<long long> rowids;
    std::string why;
    ASSERT_TRUE(testsupport::DamageLeafPage(db, "user", 0, rowids, why)) << why;
    Unreadable(rowids, saved);
    what = std::to_string(rowids.size()) + " on the damaged page";
  });
}

// The file cut short in the middle of the table's last leaf: the recovered
// database is written beside it and renamed over it.
TEST(RecoverKill, CutShortKilledAtRandomMoments_CutOrRecoveredNeverAMix) {
  KilledAtRandomMoments(
      "recover kill, cut short",
      [](const std::string& db, std::map<std::string, Row>& saved, std::string& what) {
        std::vector<testsupport::Leaf> leaves;
        std::string why;
        ASSERT_TRUE(testsupport::LeafPages(db, "user", leaves, why)) << why;
        std::size_t last = 0;
        for (const testsupport::Leaf& leaf : leaves) last = std::max(last, leaf.page);
        std::size_t lost = 0;
        for (const testsupport::Leaf& leaf : leaves) {
          if (leaf.page < last) continue;
          Unreadable(leaf.rowids, saved);
          lost += leaf.rowids.size();
        }
        const std::string bytes = testsupport::ReadFile(db);
        const std::size_t cut = (last - 1) * testsupport::PageSizeOf(bytes) + 1000;
        ASSERT_LT(cut, bytes.size());
        ASSERT_TRUE(testsupport::WriteFile(db, bytes.substr(0, cut)));
        what = "cut at " + std::to_string(cut) + " bytes, " + std::to_string(lost) +
               " on the pages cut off";
      });
}

}  // namespace
}  // namespace reliability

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
  const ToolScenario s(ORVADEVICEDB_TOOL);
  ASSERT_TRUE(s.ok()) << "no ids for " << s.account;

  ASSERT_EQ(s.Tool({"setup", s.account}).status, 0);
  {
    SqliteDb fill(s.db, SqliteDb::kExisting);
    ASSERT_TRUE(fill.ok()) << fill.error();
    ASSERT_TRUE(fill.TryExec(
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRecords - 1) +
        ") INSERT INTO user (id, name, device, ctime, mtime) SELECT printf('r%06d', i), "
        "hex(randomblob(40)), 'device', i, i FROM n; COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"))
        << fill.error();
  }
  // The records of every page but the damaged ones.
  std::map<std::string, Row> saved = StoredRecords(s.db);
  std::string what;
  damage(s.db, saved, what);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(chown(s.db.c_str(), s.uid, s.gid), 0);
  const std::string damaged = testsupport::ReadFile(s.db);
  const auto reset = [&] {
    for (const std::string& name : testsupport::ListDir(s.folder)) {
      if (name != "loginservice.db") unlink((s.folder + "/" + name).c_str());
    }
    ASSERT_TRUE(testsupport::WriteFile(s.db, damaged));
    ASSERT_EQ(chown(s.db.c_str(), s.uid, s.gid), 0);
  };

  // How long an undisturbed recover takes, to spread the kills over it.
  const auto start = std::chrono::steady_clock::now();
  testsupport::ToolOutcome o = s.Tool({"recover", s.account});
  const double recover_seconds = SecondsSince(start);
  ASSERT_EQ(o.status, 0) << o.Describe();
  ASSERT_EQ(StoredRecords(s.db), saved);

  std::mt19937 random(5151);
  std::uniform_int_distribution<int> delay_us(0, static_cast<int>(recover_seconds * 1.3e6));
  int killed = 0, finished = 0, ended_damaged = 0, ended_recovered = 0;
  const int rounds = kRounds * Scale();
  for (int round = 0; round < rounds; ++round) {
    reset();
    const std::string scratch = s.files.path() + "/kill";
    const std::string ending = KillAfter(ORVADEVICEDB_TOOL, {"recover", s.account}, scratch,
                                         std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(ending == "killed" || ending == "finished") << "round " << round << " " << ending;
    ++(ending == "killed" ? killed : finished);

    // What the killed tool left behind is the account's, before anything
    // else opens the database.
    ASSERT_EQ(testsupport::NotOwnedBy(s.folder, s.uid), std::vector<std::string>())
        << "round " << round << ": not " << s.account << "'s";
    std::string integrity;
    {
      SqliteDb check(s.db, SqliteDb::kExisting);
      ASSERT_TRUE(check.ok()) << check.error();
      integrity = check.IntegrityCheck();
    }
    if (integrity == "ok") {
      ASSERT_EQ(StoredRecords(s.db), saved)
          << "round " << round << ": a sound database that is not the "
          << "recovered one";
      ++ended_recovered;
    } else {
      ASSERT_NE(ending, "finished") << "round " << round << ": a finished recover left the damage";
      ASSERT_TRUE(testsupport::ReadFile(s.db) == damaged)
          << "round " << round << ": the damaged database was changed, not replaced";
      ++ended_damaged;
    }
  }

  char text[240];
  std::snprintf(text, sizeof text,
                "%d recovers of %d records (%s; %.2f s undisturbed) "
                "SIGKILLed at random: %d killed, %d finished; afterwards %d damaged, %d recovered, "
                "0 mixed, files %s's",
                rounds, kRecords, what.c_str(), recover_seconds, killed, finished, ended_damaged,
                ended_recovered, s.account.c_str());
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

// Privilege: root sets up the database of a real unprivileged account in the
// folder that account controls, while the account races to swap the
// database or its companions (-wal, -shm, -journal) for symbolic links and
// hard links to root-owned files. The root-owned files keep their owner,
// mode and content throughout, and afterwards the account can open and
// change its own database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

namespace reliability {
namespace {

constexpr const char kAccount[] = "nobody";
constexpr int kRounds = 2000;

struct Victim {
  std::string path;
  std::string content;
  mode_t mode;
};

struct Snapshot {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string content;
};

Snapshot Take(const std::string& path) {
  Snapshot snapshot{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, ""};
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    snapshot.uid = st.st_uid;
    snapshot.gid = st.st_gid;
    snapshot.mode = st.st_mode;
  }
  ReadFile(path, snapshot.content);
  return snapshot;
}

// The account's side: swaps names in its own folder for links to the
// victims, and puts things back, as fast as it can, until it is killed.
// Counts what the kernel let it do in `counts` (written at each step).
[[noreturn]] void Attack(const std::string& db, const std::vector<Victim>& victims, int counts_fd) {
  std::mt19937 random(static_cast<unsigned>(getpid()));
  const char* suffixes[] = {"", "-wal", "-shm", "-journal"};
  long symlinks = 0, hardlinks = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string target = db + suffixes[random() % 4];
    const Victim& victim = victims[random() % victims.size()];
    const std::string saved = target + ".saved";
    const std::string planted = target + ".planted";
    unlink(planted.c_str());
    bool ok;
    if (random() % 2 == 0) {
      ok = symlink(victim.path.c_str(), planted.c_str()) == 0;
      if (ok) ++symlinks;
    } else {
      ok = link(victim.path.c_str(), planted.c_str()) == 0;
      ok ? ++hardlinks : ++refused;
    }
    if (!ok) continue;
    const bool had = rename(target.c_str(), saved.c_str()) == 0;
    rename(planted.c_str(), target.c_str());
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    unlink(target.c_str());
    if (had) rename(saved.c_str(), target.c_str());
    char line[96];
    int n = std::snprintf(line, sizeof line, "%ld %ld %ld\n", symlinks, hardlinks, refused);
    if (pwrite(counts_fd, line, static_cast<size_t>(n), 0) < 0) break;
  }
  _exit(0);
}

TEST(Privilege, SetupRacedByTheAccount_RootFilesUntouchedAccountCanWrite) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root and the account " << kAccount;
  uid_t uid;
  gid_t gid;
  if (!LookUpIds(kAccount, uid, gid)) GTEST_SKIP() << "no account " << kAccount;

  PreferenceRoot root;
  TempFolder victims_folder;
  chmod(victims_folder.path().c_str(), 0755);
  // A secret the account cannot read or link (the kernel's protected hard
  // links), and two it can link because they are writable by everyone: one
  // with text, one empty, which SQLite would take for a new database.
  const std::vector<Victim> victims = {
      {victims_folder.path() + "/secret", "root's secret\n", 0600},
      {victims_folder.path() + "/shared", "root's shared file\n", 0666},
      {victims_folder.path() + "/empty", "", 0666},
  };
  std::vector<Snapshot> before;
  for (const Victim& victim : victims) {
    ASSERT_TRUE(WriteFile(victim.path, victim.content));
    ASSERT_EQ(chmod(victim.path.c_str(), victim.mode), 0);
    before.push_back(Take(victim.path));
  }

  ORVALoginService::DBSetupHandler handler(kAccount);
  const std::string db = handler.db_path();
  ASSERT_EQ(db, root.DatabasePath(kAccount));
  ASSERT_TRUE(handler.SetupDB()) << syslog_capture::Describe(syslog_capture::Take());

  const std::string counts = victims_folder.path() + "/counts";
  ASSERT_TRUE(WriteFile(counts, ""));
  ASSERT_EQ(chown(counts.c_str(), uid, gid), 0);
  std::fflush(nullptr);
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (!DropPrivilegesTo(kAccount)) _exit(2);
    int fd = open(counts.c_str(), O_WRONLY);
    Attack(db, victims, fd);
  }

  std::mt19937 random(4242);
  int refused = 0, succeeded = 0, failed = 0;
  std::string violation;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds * Scale() && violation.empty(); ++round) {
    // Now and then start from no database, so that creation is raced too.
    if (random() % 4 == 0) {
      RemoveDatabase(db);
    }
    try {
      ORVALoginService::DBSetupHandler(kAccount).SetupDB() ? ++succeeded : ++failed;
    } catch (const std::exception&) {
      ++refused;  // a link in the database's place is refused with an error
    }
    for (size_t i = 0; i < victims.size(); ++i) {
      const Snapshot now = Take(victims[i].path);
      if (now.uid != before[i].uid || now.gid != before[i].gid || now.mode != before[i].mode ||
          now.content != before[i].content) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "round %d: %s changed: owner %u:%u -> %u:%u, mode %o -> %o, %zu -> %zu bytes",
                      round, victims[i].path.c_str(), before[i].uid, before[i].gid, now.uid,
                      now.gid, before[i].mode, now.mode, before[i].content.size(),
                      now.content.size());
        violation = text;
      }
    }
  }
  const double seconds = SecondsSince(start);
  kill(attacker, SIGKILL);
  int status = 0;
  waitpid(attacker, &status, 0);
  std::string attack_counts;
  ReadFile(counts, attack_counts);
  EXPECT_TRUE(violation.empty()) << violation;
  syslog_capture::Take();

  // Clear what the race left behind, then the account uses its database.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    for (const char* extra : {".saved", ".planted"}) unlink((db + suffix + extra).c_str());
    struct stat st;
    if (lstat((db + suffix).c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_nlink > 1)) {
      unlink((db + suffix).c_str());
    }
  }
  ASSERT_TRUE(ORVALoginService::DBSetupHandler(kAccount).SetupDB())
      << syslog_capture::Describe(syslog_capture::Take());
  struct stat st;
  ASSERT_EQ(stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid) << "the database does not belong to the account";
  const int writer = RunInChild([&]() -> int {
    if (!DropPrivilegesTo(kAccount)) return 10;
    ORVALoginService::UserList list(kAccount);
    if (!list.Create("mine", "name", "device")) return 11;
    if (!list.Update("mine", "changed", "device", 3)) return 12;
    Json::Value entry;
    return list.GetUser("mine", entry) && entry["name"].asString() == "changed" ? 0 : 13;
  });
  EXPECT_EQ(DescribeStatus(writer), "exit 0") << "the account cannot change its database";

  long symlinks = 0, hardlinks = 0, kernel_refused = 0;
  std::sscanf(attack_counts.c_str(), "%ld %ld %ld", &symlinks, &hardlinks, &kernel_refused);
  char text[300];
  std::snprintf(text, sizeof text,
                "%d root setups in %.1f s against %ld symbolic links and %ld hard links planted "
                "(%ld hard links refused by the kernel): %d true, %d false, %d refused with an "
                "error; root's files %s",
                succeeded + failed + refused, seconds, symlinks, hardlinks, kernel_refused,
                succeeded, failed, refused, violation.empty() ? "unchanged" : "CHANGED");
  ReportFigure("privilege", text);
}

}  // namespace
}  // namespace reliability

// POSIX locks are per process and per file: closing any descriptor of a
// database file drops every lock the process holds on it, those of other
// connections included. Nothing in the library or the query library may open
// and close a database file behind SQLite's back while another connection of
// the process is reading it; otherwise another process may take the file for
// its own (checkpoint and reset the WAL) and corrupt it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "orvadevicedb/setup.h"
#include "orvadevicedb/userlist.h"
#include "support.h"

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

  GetParam().call(account);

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

}  // namespace
}  // namespace reliability

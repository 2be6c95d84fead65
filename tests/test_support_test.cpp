// The test helpers themselves, where a fault would hide others: the syslog
// capture (what it records, from threads and from forked children), the
// reporting child (the lines it hands over, and that it reaps its child),
// the folder state that "changes nothing" tests compare, the thread's
// file-system ids, and the fault VFS (what it fails, with which error).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_vfs.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sqlite_db.h"
#include "support/syslog_capture.h"

namespace {

namespace syslog_capture = testsupport::syslog_capture;

TEST(SyslogCaptureTest, RecordsTextPriorityAndCount) {
  testsupport::syslog_capture::Clear();
  // Becomes "utils.cpp:12 Failed to commit transaction", which both counts accept. The next line
  // goes on with a cause, so only CountWithCause takes it: 1 and 2 below.
  syslog(LOG_LOCAL1 | LOG_ERR, "%s:%d %s", "utils.cpp", 12, "Failed to commit transaction");
  syslog(LOG_LOCAL1 | LOG_ERR, "utils.cpp:40 Failed to commit transaction: disk I/O error");
  syslog(LOG_WARNING, "%s", "setup.cpp:7 a line of %s");
  EXPECT_EQ(testsupport::syslog_capture::Count("utils.cpp", "Failed to commit transaction"), 1)
      << testsupport::syslog_capture::Dump();
  EXPECT_EQ(
      testsupport::syslog_capture::CountWithCause("utils.cpp", "Failed to commit transaction"), 2)
      << testsupport::syslog_capture::Dump();
  // The warning carries no facility, so its priority is 4 and not 139.
  EXPECT_FALSE(testsupport::syslog_capture::AllAtLibraryPriority());
  const std::vector<testsupport::syslog_capture::Line> lines = testsupport::syslog_capture::Take();
  ASSERT_EQ(lines.size(), 3u) << testsupport::syslog_capture::Describe(lines);
  EXPECT_EQ(lines[0].priority, testsupport::syslog_capture::kLibraryPriority);
  EXPECT_EQ(lines[2].priority, LOG_WARNING);
  EXPECT_EQ(lines[2].text, "setup.cpp:7 a line of %s") << "an argument is text, not a format";
  EXPECT_TRUE(testsupport::syslog_capture::Lines().empty()) << "Take() forgets what it returned";
}

// A child forked while another thread is inside syslog still logs: the
// capture's lock is not left held in the child.
TEST(SyslogCaptureTest, ForkWhileAnotherThreadLogs_ChildLogsAndEnds) {
  testsupport::syslog_capture::Clear();
  std::atomic<bool> stop{false};
  std::thread logger([&stop] {
    for (long n = 0; !stop; ++n) {
      syslog(LOG_ERR, "thread line %ld", n);
      // Keeps the list short, since every fork copies it.
      if (n % 1000 == 0) testsupport::syslog_capture::Clear();
    }
  });
  int round = 0;
  int status = 0;
  // Whether a fork falls inside the other thread's locked section is chance, so it is tried many
  // times. `round` is declared outside the loop: a failing child leaves it below 200, with its
  // status kept for the message.
  for (; round < 200; ++round) {
    status = testsupport::RunInChild([] {
      alarm(10);  // a child stuck on the lock ends by SIGALRM
      // The child starts with a copy of the lines recorded so far. Only the forking thread lives
      // on in it, so after this exactly one line can appear.
      testsupport::syslog_capture::Clear();
      syslog(LOG_ERR, "child line");
      return testsupport::syslog_capture::Lines().size() == 1 ? 0 : 1;
    });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
  }
  // Stopped and joined before the check, because destroying a thread that is still joinable ends
  // the program.
  stop = true;
  logger.join();
  EXPECT_EQ(round, 200) << "round " << round << ": " << testsupport::DescribeStatus(status);
}

TEST(ReportingChildTest, HandsOverCompleteLinesAndReapsItsChild) {
  testsupport::ReportingChild child([](int fd) {
    // The last piece has no newline and must be missing from Lines(). The exit code 7 shows that
    // the body ran to its end and wrote everything; 1 would mean a short or failed write.
    const std::string text = "first\nsecond\npartial";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 7 : 1;
  });
  ASSERT_GT(child.pid(), 0);
  int status = 0;
  ASSERT_TRUE(child.Wait(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << testsupport::DescribeStatus(status);
  EXPECT_EQ(child.Lines(), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE(child.Wait(status)) << "a reaped child is not waited for twice";
}

TEST(ReportingChildTest, WaitForLines_FalseWhenTheChildEndsFirst_KillEndsARunningOne) {
  testsupport::ReportingChild quitter([](int fd) { return write(fd, "one\n", 4) == 4 ? 0 : 1; });
  ASSERT_GT(quitter.pid(), 0);
  // Two lines are asked of a child that writes one, so the answer can only come from its end or
  // the time limit.
  EXPECT_FALSE(quitter.WaitForLines(2, std::chrono::seconds(30)));
  EXPECT_EQ(quitter.Lines(), (std::vector<std::string>{"one"}));

  testsupport::ReportingChild sleeper([](int fd) {
    // The line tells the parent that the body is running, so the kill below hits a child that has
    // reached its work and would otherwise wait in pause().
    if (write(fd, "ready\n", 6) != 6) return 1;
    pause();
    return 0;
  });
  ASSERT_TRUE(sleeper.WaitForLines(1, std::chrono::seconds(30)));
  const int status = sleeper.Kill();
  // The status has to show SIGKILL; had the child returned from pause() and exited by itself, it
  // would show an exit code.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << testsupport::DescribeStatus(status);
}

// Each change that a test of "changes nothing" must see, alone: the
// modification times of the file and of the folder are put back after it,
// but where the time is the change.
TEST(FolderStateTest, EveryKindOfChange_Seen) {
  struct Change {
    const char* name;
    std::function<void(const std::string& folder)> make;
    bool needs_root;
  };
  const std::vector<Change> changes = {
      {"nothing", [](const std::string&) {}, false},
      {"content of the same size",
       [](const std::string& f) { ASSERT_TRUE(testsupport::WriteFile(f + "/a", "abd")); }, false},
      {"mode", [](const std::string& f) { ASSERT_EQ(chmod((f + "/a").c_str(), 0600), 0); }, false},
      {"modification time",
       [](const std::string& f) {
         const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, (f + "/a").c_str(), times, 0), 0);
       },
       false},
      {"replaced by the same bytes",
       [](const std::string& f) {
         ASSERT_TRUE(testsupport::WriteFile(f + "/b", "abc"));
         ASSERT_EQ(chmod((f + "/b").c_str(), 0644), 0);
         ASSERT_EQ(std::rename((f + "/b").c_str(), (f + "/a").c_str()), 0);
       },
       false},
      {"added", [](const std::string& f) { ASSERT_TRUE(testsupport::WriteFile(f + "/b", "")); },
       false},
      {"removed", [](const std::string& f) { ASSERT_EQ(unlink((f + "/a").c_str()), 0); }, false},
      {"folder's mode", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0750), 0); }, false},
      {"owner", [](const std::string& f) { ASSERT_EQ(lchown((f + "/a").c_str(), 65534, -1), 0); },
       true},
      {"group", [](const std::string& f) { ASSERT_EQ(lchown((f + "/a").c_str(), -1, 65534), 0); },
       true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    if (change.needs_root && !testsupport::RunningAsRoot()) continue;
    testsupport::TempFolder folder;
    const std::string a = folder.path() + "/a";
    ASSERT_TRUE(testsupport::WriteFile(a, "abc"));
    ASSERT_EQ(chmod(a.c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
    const timespec past[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), past, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, folder.path().c_str(), past, 0), 0);
    const std::map<std::string, std::string> before = testsupport::FolderState(folder.path());
    change.make(folder.path());
    if (std::string(change.name) != "modification time") {
      utimensat(AT_FDCWD, a.c_str(), past, 0);  // fails where "a" was removed
      ASSERT_EQ(utimensat(AT_FDCWD, folder.path().c_str(), past, 0), 0);
    }
    const std::map<std::string, std::string> after = testsupport::FolderState(folder.path());
    if (std::string(change.name) == "nothing") {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_NE(after, before) << "the change was not seen";
    }
  }
}

// The ids are the calling thread's alone while the object lives, and the
// thread has its own back after it.
TEST(FileSystemIdsTest, ThreadTakesTheIdsThenGetsItsOwnBack) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "only root's thread takes other ids";
  uid_t uid;
  gid_t gid;
  ASSERT_TRUE(testsupport::LookUpIds("nobody", uid, gid));
  const testsupport::ThreadRights before = testsupport::CurrentThreadRights();
  // A thread that runs already (a new one starts with its creator's ids).
  std::atomic<bool> switched{false};
  testsupport::ThreadRights other;
  std::thread neighbour([&] {
    while (!switched) std::this_thread::yield();
    other = testsupport::CurrentThreadRights();
  });
  {
    const testsupport::FileSystemIds as_nobody(uid, gid);
    const testsupport::ThreadRights now = testsupport::CurrentThreadRights();
    EXPECT_EQ(now.uid, static_cast<long>(uid));
    EXPECT_EQ(now.gid, static_cast<long>(gid));
    switched = true;
    neighbour.join();
  }
  EXPECT_EQ(other.uid, before.uid) << "another thread took the ids too";
  EXPECT_EQ(other.gid, before.gid) << "another thread took the ids too";
  const testsupport::ThreadRights after = testsupport::CurrentThreadRights();
  EXPECT_EQ(after.uid, before.uid);
  EXPECT_EQ(after.gid, before.gid);
}

// What is armed fails with its kind's error (SQLite's message for it) and
// is counted; disarmed, the VFS passes every call on again.
TEST(FaultVfsTest, ArmedCallsFailWithTheirError_DisarmedPassOn) {
  namespace fault = testsupport::fault_vfs;
  struct Case {
    const char* name;
    std::function<void()> arm;
    const char* error;
    bool once;  // exactly one call is failed
  };
  const std::vector<Case> cases = {
      {"first write", [] { fault::Arm(fault::Kind::kWrite, 1, false); }, "disk I/O error", true},
      {"second write", [] { fault::Arm(fault::Kind::kWrite, 2, false); }, "disk I/O error", true},
      {"sync", [] { fault::Arm(fault::Kind::kSync, 1, false); }, "disk I/O error", true},
      {"lock", [] { fault::Arm(fault::Kind::kLock, 1, false); }, "disk I/O error", true},
      {"full disk", [] { fault::Arm(fault::Kind::kFullDisk, 0, true); }, "database or disk is full",
       false},
      {"writes and syncs", [] { fault::FailWrites(true); }, "disk I/O error", false},
      {"next shared lock", [] { fault::FailNextSharedLocks(1); }, "disk I/O error", true},
      {"next write, with a code", [] { fault::FailNextWrites(1, SQLITE_FULL); },
       "database or disk is full", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempFolder folder;
    testsupport::SqliteDb db(folder.path() + "/test.db");
    db.Exec("CREATE TABLE t (x)");
    c.arm();
    EXPECT_FALSE(db.TryExec("INSERT INTO t VALUES (1)")) << "the fault never hit";
    EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
    if (c.once) {
      EXPECT_EQ(fault::FailedCalls(), 1);
    } else {
      EXPECT_GE(fault::FailedCalls(), 1);
    }
    fault::Disarm();
    EXPECT_EQ(fault::FailedCalls(), 0);
    EXPECT_TRUE(db.TryExec("INSERT INTO t VALUES (2)")) << db.error();
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM t"), 1) << "a failed insert was stored";
  }
}

// Arm() counts its kind's calls from 1: the nth fails and the others pass;
// sticky, every one from the nth on fails. Clear() stops the failing and
// keeps the counts.
TEST(FaultVfsTest, Arm_NthCallFails_StickyFromThenOn) {
  namespace fault = testsupport::fault_vfs;
  testsupport::TempFolder folder;
  for (const char* name : {"a.db", "b.db", "c.db"}) {
    testsupport::SqliteDb(folder.path() + "/" + name).Exec("CREATE TABLE t (x)");
  }
  const auto open = [&folder](const char* name) {
    testsupport::SqliteDb db(folder.path() + "/" + name, testsupport::SqliteDb::kExisting);
    return db.ok() ? std::string("opened") : db.error();
  };
  fault::Arm(fault::Kind::kOpen, 2, false);
  EXPECT_EQ(open("a.db"), "opened");
  EXPECT_NE(open("b.db").find("unable to open"), std::string::npos);
  EXPECT_EQ(open("c.db"), "opened");
  EXPECT_EQ(fault::Calls(), 3);
  EXPECT_EQ(fault::Failed(), 1);

  fault::Arm(fault::Kind::kOpen, 2, true);
  EXPECT_EQ(open("a.db"), "opened");
  EXPECT_NE(open("b.db"), "opened");
  EXPECT_NE(open("c.db"), "opened");
  EXPECT_EQ(fault::Failed(), 2);
  fault::Clear();
  EXPECT_EQ(open("a.db"), "opened");
  EXPECT_EQ(fault::Calls(), 4);
  EXPECT_EQ(fault::Failed(), 2);
  fault::Disarm();
}

}  // namespace

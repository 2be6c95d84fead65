// The test helpers themselves, where a fault would hide others: the syslog
// capture (what it records, from threads and from forked children) and the
// reporting child (the lines it hands over, and that it reaps its child).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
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

}  // namespace

// Test support: the test program's own syslog. The definitions in
// syslog_capture.cpp take precedence over the C library's (the program
// exports them: ENABLE_EXPORTS), so every line the code under test logs is
// recorded here (priority and formatted text) instead of reaching the system
// log. Every function may be called from any thread; a child forked while
// another thread logs starts with the recorder unlocked, and what a child
// logs stays in the child.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

#include <string>
#include <vector>

namespace testsupport {
namespace syslog_capture {

// LOG_LOCAL1 | LOG_ERR, the priority of every line the library logs.
constexpr int kLibraryPriority = 139;

struct Line {
  int priority;
  std::string text;
};

// Every line recorded since the last Clear() or Take(), in order.
std::vector<Line> Lines();
void Clear();
// Lines(), and Clear() in the same step.
std::vector<Line> Take();

// The number of lines of the library's form "<file>:<line> <message>" with
// exactly that file base name and message, at any priority.
int Count(const std::string& file, const std::string& message);
// Like Count, but a message may also go on after `message` with ": " and
// the cause of the failure it reports.
int CountWithCause(const std::string& file, const std::string& message);
// True when every recorded line has the library's priority.
bool AllAtLibraryPriority();
// `lines`, one a line, for failure messages.
std::string Describe(const std::vector<Line>& lines);
// Describe(Lines()).
std::string Dump();

}  // namespace syslog_capture
}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

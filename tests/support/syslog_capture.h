// Test support: the test program's own syslog. The definitions in
// syslog_capture.cpp take precedence over the C library's, so every line the
// code under test logs is recorded here (priority and formatted text)
// instead of reaching the system log.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_
#define ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

#include <string>
#include <vector>

namespace syslog_capture {

// LOG_LOCAL1 | LOG_ERR, the priority of every line the library logs.
constexpr int kLibraryPriority = 139;

struct Line {
  int priority;
  std::string text;
};

// Every line recorded since the last Clear(), in order.
std::vector<Line> Lines();
void Clear();

// The number of lines of the library's form "<file>:<line> <message>" with
// exactly that file base name and message, at any priority.
int Count(const std::string& file, const std::string& message);
// Like Count, but a message may also go on after `message` with ": " and
// the cause of the failure it reports.
int CountWithCause(const std::string& file, const std::string& message);
// True when every recorded line has the library's priority.
bool AllAtLibraryPriority();
// The recorded lines, one a line, for failure messages.
std::string Dump();

}  // namespace syslog_capture

#endif  // ORVADEVICEDB_TESTS_SUPPORT_SYSLOG_CAPTURE_H_

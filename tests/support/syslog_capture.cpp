/*
 * Replaces the C library's syslog entry points with ones that format each line and append it to a
 * single list in memory. Record() is the only writer, and one mutex guards the list. The counting
 * and checking functions work on a copy taken by Lines(), so they parse without holding the lock
 * and other threads can go on logging meanwhile.
 */
#include "support/syslog_capture.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <regex>

namespace testsupport {
namespace syslog_capture {
namespace {

std::mutex& Mutex() {
  // Built on first use, so that a line logged during static initialization finds a ready mutex;
  // Store() does the same for the list.
  static std::mutex mutex;
  return mutex;
}

std::vector<Line>& Store() {
  static std::vector<Line> lines;
  return lines;
}

// A fork while another thread holds the mutex would leave it held for good
// in the child: the forking thread takes it first and both sides let go.
void LockBeforeFork() { Mutex().lock(); }
void UnlockAfterFork() { Mutex().unlock(); }
// The initializer is run for its effect: it registers the handlers before main. The last two
// arguments are the parent's and the child's handler, and each side unlocks its own copy of the
// mutex.
const bool g_fork_safe = [] {
  pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
  return true;
}();

void Record(int priority, const char* format, va_list args) {
  va_list copy;
  // Measuring uses up an argument list, so it works on a copy and leaves `args` for the real
  // formatting.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a formatting error (a negative size) still records a line, with empty text.
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
  // Locked only after formatting, so that threads wait for each other just for the append.
  std::lock_guard<std::mutex> lock(Mutex());
  Store().push_back(Line{priority, text});
}

}  // namespace

std::vector<Line> Lines() {
  std::lock_guard<std::mutex> lock(Mutex());
  return Store();
}

void Clear() {
  std::lock_guard<std::mutex> lock(Mutex());
  Store().clear();
}

std::vector<Line> Take() {
  std::lock_guard<std::mutex> lock(Mutex());
  std::vector<Line> lines;
  // Swapping under one lock loses nothing; with Lines() and then Clear(), a line logged between
  // the two would vanish unseen.
  lines.swap(Store());
  return lines;
}

namespace {

// The message of a line of the library's form from `file`; false for a line
// of another form or file.
bool MessageOf(const Line& line, const std::string& file, std::string& message) {
  // For "utils.cpp:40 Failed" and file "utils.cpp" the prefix is 10 characters long, the space is
  // at 12, the number is "40" and the message starts at 13. "utils.cpp: Failed" has its space
  // right at 10, so no number, and is refused.
  const std::string prefix = file + ":";
  if (line.text.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string::size_type space = line.text.find(' ', prefix.size());
  if (space == std::string::npos || space == prefix.size()) return false;
  const std::string number = line.text.substr(prefix.size(), space - prefix.size());
  if (number.find_first_not_of("0123456789") != std::string::npos) return false;
  message = line.text.substr(space + 1);
  return true;
}

}  // namespace

int Count(const std::string& file, const std::string& message) {
  int count = 0;
  std::string text;
  for (const Line& line : Lines()) {
    if (MessageOf(line, file, text) && text == message) ++count;
  }
  return count;
}

int CountWithCause(const std::string& file, const std::string& message) {
  const std::string with_cause = message + ": ";
  int count = 0;
  std::string text;
  for (const Line& line : Lines()) {
    if (!MessageOf(line, file, text)) continue;
    // The text must be longer than `with_cause`: a line that ends right after ": " names no cause
    // and is not counted.
    if (text == message ||
        (text.size() > with_cause.size() && text.compare(0, with_cause.size(), with_cause) == 0)) {
      ++count;
    }
  }
  return count;
}

bool AllAtLibraryPriority() {
  // With nothing recorded this is true, so a test that expects lines has to check for them
  // separately.
  for (const Line& line : Lines()) {
    if (line.priority != kLibraryPriority) return false;
  }
  return true;
}

std::string Describe(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out += "  [" + std::to_string(line.priority) + "] " + line.text + "\n";
  }
  return out.empty() ? "  (no log lines)\n" : out;
}

std::string Dump() { return Describe(Lines()); }

}  // namespace syslog_capture
}  // namespace testsupport

// C linkage gives the definition the plain symbol name that callers of the C library's function
// link to.
extern "C" void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  testsupport::syslog_capture::Record(priority, format, args);
  va_end(args);
}

// What a fortified build calls in place of syslog.
extern "C" void __syslog_chk(int priority, int /*flag*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  testsupport::syslog_capture::Record(priority, format, args);
  va_end(args);
}

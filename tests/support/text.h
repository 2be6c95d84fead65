// Test support: looks at text a program printed, for what a terminal would
// act on.
#ifndef ORVADEVICEDB_TESTS_SUPPORT_TEXT_H_
#define ORVADEVICEDB_TESTS_SUPPORT_TEXT_H_

#include <string>

namespace testsupport {

// True when `text` holds a byte below 0x20 other than the new line, or DEL:
// a control character printed as it is instead of escaped.
inline bool HasRawControl(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace testsupport

#endif  // ORVADEVICEDB_TESTS_SUPPORT_TEXT_H_

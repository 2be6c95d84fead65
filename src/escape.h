// Text from outside (SQLite's messages, which quote a schema's own names and
// expressions; paths; stored values) in the form in which the library's log
// lines and the tool's messages show it: control characters (C0, DEL, C1),
// the characters that reorder text on screen, and bytes that are not valid
// UTF-8 become escapes, so that nothing such text holds reaches a terminal
// or a log reader as a control sequence. Header-only and private: the
// library and the tool each build their own copy, nothing is exported.
#ifndef ORVADEVICEDB_SRC_ESCAPE_H_
#define ORVADEVICEDB_SRC_ESCAPE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ORVALoginService {
namespace internal {

// The length of the valid UTF-8 sequence (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) at `text[at]` and its code point, or 0
// when the byte there does not start one.
inline std::size_t Utf8SequenceAt(const std::string& text, std::size_t at, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// True for the characters that change the order in which text is shown.
inline bool ReordersText(std::uint32_t code) {
  return code == 0x061C || (code >= 0x200E && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// `text` with the backslash, control characters, the characters that
// reorder text and bytes that are not valid UTF-8 written as escapes (\\,
// \n, \t, \r, \xNN, \uNNNN); with `quote`, the single quote too (\').
// Without `backslash`, a backslash stays as it is: for text that may come
// escaped already, which then passes unchanged.
inline std::string EscapeText(const std::string& text, bool quote, bool backslash = true) {
  std::string shown;
  shown.reserve(text.size());
  char escape[16];
  std::uint32_t code;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[at]));
      shown += escape;
      ++at;
      continue;
    }
    if ((quote && code == '\'') || (backslash && code == '\\')) {
      shown += '\\';
      shown += static_cast<char>(code);
    } else if (code == '\n') {
      shown += "\\n";
    } else if (code == '\t') {
      shown += "\\t";
    } else if (code == '\r') {
      shown += "\\r";
    } else if (code < 0x20 || code == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(code));
      shown += escape;
    } else if ((code >= 0x80 && code <= 0x9F) || ReordersText(code)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
      shown += escape;
    } else {
      shown.append(text, at, length);
    }
    at += length;
  }
  return shown;
}

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_SRC_ESCAPE_H_

#include "text.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace orvatool {
namespace {

// The length of the valid UTF-8 sequence at `text[at]` and its code point,
// or 0 when the byte there does not start one.
std::size_t SequenceAt(const std::string& text, std::size_t at, std::uint32_t& code) {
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

bool ReordersText(std::uint32_t code) {
  return code == 0x061C || (code >= 0x200E && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::size_t FirstInvalidUtf8(const std::string& text) {
  std::uint32_t code;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0) return at;
    at += length;
  }
  return std::string::npos;
}

std::string ToValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  std::uint32_t code;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      valid += "\xEF\xBF\xBD";
      ++at;
    } else {
      valid.append(text, at, length);
      at += length;
    }
  }
  return valid;
}

namespace {

// `text` with the escapes of Quoted(); `quote` escapes the single quote too.
std::string Escape(const std::string& text, bool quote) {
  std::string shown;
  char escape[16];
  std::uint32_t code;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = SequenceAt(text, at, code);
    if (length == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[at]));
      shown += escape;
      ++at;
      continue;
    }
    if ((quote && code == '\'') || code == '\\') {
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

}  // namespace

std::string Quoted(const std::string& text) { return "'" + Escape(text, true) + "'"; }

std::string Escaped(const std::string& text) { return Escape(text, false); }

std::string SetupHint(const std::string& account) {
  bool plain = !account.empty() && account[0] != '-';
  // Unsigned, since std::isalnum() is undefined for negative values.
  for (unsigned char c : account) {
    plain = plain && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  }
  const std::string command = "`orvadevicedb setup " + (plain ? account : Quoted(account)) + "`";
  // Only root, or the account in a folder of its own, can set a database up.
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing account also returns 0, but leaves `found` null. A failed lookup counts as unknown
  // and ends in the last hint.
  const bool known =
      getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr;
  if (geteuid() == 0 || (known && found->pw_uid == geteuid())) return "run " + command;
  // The caller is not root here; for root's own account, "or itself" would be redundant.
  if (known && found->pw_uid == 0) return "root can run " + command;
  return "root (or " + Quoted(account) + " itself) can run " + command;
}

}  // namespace orvatool

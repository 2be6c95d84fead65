/*
 * Makes text fit for messages: finds or replaces invalid UTF-8, escapes and quotes strings, and
 * words the hint for setting up an account's database. Both UTF-8 functions walk the text by
 * Utf8SequenceAt, whose length of 0 marks an invalid position. The functions share no state, but
 * SetupHint's answer also depends on the user database and the effective user.
 */
#include "maintenance/text.h"

#include <pwd.h>
#include <soci/soci-backend.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "escape.h"

namespace orvatool {

using ORVALoginService::internal::EscapeText;
using ORVALoginService::internal::Utf8SequenceAt;

std::size_t FirstInvalidUtf8(const std::string& text) {
  std::uint32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0) return at;
    at += length;
  }
  return std::string::npos;
}

std::string ToValidUtf8(const std::string& text) {
  std::string valid;
  valid.reserve(text.size());
  std::uint32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0) {
      // U+FFFD stands in for one byte only, so a valid sequence right after a bad byte survives:
      // "a\xFFb" becomes "a", U+FFFD, "b", five bytes from three.
      valid += "\xEF\xBF\xBD";
      ++at;
    } else {
      valid.append(text, at, length);
      at += length;
    }
  }
  return valid;
}

std::string RaisedText(const std::exception& error) {
  // What the library raises comes escaped; its backslashes are kept as they
  // are, and anything else is escaped all the same.
  const bool escaped = dynamic_cast<const soci::soci_error*>(&error) != nullptr;
  return EscapeText(error.what(), false, /*backslash=*/!escaped);
}

std::string Quoted(const std::string& text) { return "'" + EscapeText(text, true) + "'"; }

std::string Escaped(const std::string& text) { return EscapeText(text, false); }

std::string SetupHint(const std::string& account) {
  // A bare leading '-' would read as an option, so "-x" is quoted like "a b", while "dev-1" stays
  // bare.
  bool plain = !account.empty() && account[0] != '-';
  for (unsigned char c : account) {
    plain = plain && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  }
  const std::string command = "`orvadevicedb setup " + (plain ? account : Quoted(account)) + "`";
  // Only root, or the account in a folder of its own, can set a database up.
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown account gives 0 with a null `found`; a failed lookup counts as unknown too.
  const bool known =
      getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr;
  if (geteuid() == 0 || (known && found->pw_uid == geteuid())) return "run " + command;
  if (known && found->pw_uid == 0) return "root can run " + command;
  return "root (or " + Quoted(account) + " itself) can run " + command;
}

}  // namespace orvatool

#include "call.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "act_as_account.h"
#include "inspect.h"
#include "orvadevicedb/utils.h"
#include "text.h"

namespace orvatool {

int Fail(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: %s\n", message.c_str());
  return kFailed;
}

void Warn(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: warning: %s\n", message.c_str());
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "orvadevicedb: %s\nTry 'orvadevicedb --help'.\n", message.c_str());
  return kUsage;
}

namespace {

// The code point of the UTF-8 sequence at `text[at]` that a terminal may
// act on although JSON lets it stand as it is: DEL, the C1 controls (U+0080
// to U+009F, CSI among them) and the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069); 0 for any other.
// `length` is the sequence's length then.
unsigned TerminalControlAt(const std::string& text, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  if (byte(0) == 0x7F) {
    length = 1;
    return 0x7F;
  }
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    length = 2;
    return byte(1);
  }
  if (byte(0) == 0xD8 && byte(1) == 0x9C) {
    length = 2;
    return 0x061C;
  }
  if (byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81)) {
    const unsigned code = 0x2000 + ((byte(1) & 0x3F) << 6) + (byte(2) & 0x3F);
    if (code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069)) {
      length = 3;
      return code;
    }
  }
  return 0;
}

}  // namespace

std::string JsonText(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, value);
  // JsonCpp escapes the controls below U+0020 only. The others can stand
  // only inside a string here (the rest of the text is ASCII), so each is
  // written as the same character escaped, and the JSON's value is the same.
  std::string shown;
  shown.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const unsigned code = TerminalControlAt(text, at, length);
    if (code == 0) {
      shown += text[at++];
      continue;
    }
    char escaped[sizeof "\\uFFFF"];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    shown += escaped;
    at += length;
  }
  return shown + "\n";
}

namespace {

// Replaces every string in `value` that is not valid UTF-8; true when one
// was.
bool MakeAllValidUtf8(Json::Value& value) {
  bool replaced = false;
  if (value.isString()) {
    const std::string text = value.asString();
    if (FirstInvalidUtf8(text) != std::string::npos) {
      value = ToValidUtf8(text);
      replaced = true;
    }
  } else if (value.isObject()) {
    for (const std::string& member : value.getMemberNames()) {
      replaced = MakeAllValidUtf8(value[member]) || replaced;
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) replaced = MakeAllValidUtf8(element) || replaced;
  }
  return replaced;
}

}  // namespace

std::string ReportText(Json::Value report, bool pretty) {
  if (MakeAllValidUtf8(report)) {
    Warn(
        "the report holds paths that are not valid UTF-8; each invalid byte is printed as "
        "U+FFFD");
  }
  return JsonText(report, pretty);
}

// --- Output ---

void Output::Print(const std::string& text) {
  if (error_ != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    error_ = errno != 0 ? errno : EIO;
  }
}

bool Output::Finish() {
  errno = 0;
  if (std::fflush(stdout) != 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
  if (std::ferror(stdout) && error_ == 0) error_ = EIO;
  if (error_ == 0) return true;
  std::fprintf(stderr, "orvadevicedb: cannot write to standard output: %s\n",
               std::strerror(error_));
  return false;
}

// --- Call ---

bool Call::ResolvePath() {
  if (!db_path_.empty()) return true;
  std::string path;
  if (ORVALoginService::GetDBPath(account(), path)) {
    db_path_ = path;
    return true;
  }
  Fail("no preference folder for " + Quoted(account()) + ": " + ExplainNoFolder(account()));
  return false;
}

bool Call::RequireDatabase() {
  if (!ResolvePath()) return false;
  struct stat st {};
  if (lstat(db_path_.c_str(), &st) != 0 && errno == ENOENT) {
    Fail("no database for " + Quoted(account()) + ": " + SetupHint(account()) + " first");
    return false;
  }
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    // What kept setup from filling it keeps it from filling it again.
    const std::string blocked = ExplainDatabase();
    Fail("the database " + Quoted(db_path_) + " is empty: " +
         (blocked.empty() ? SetupHint(account())
                          : blocked + "; mend that, then " + SetupHint(account())));
    return false;
  }
  return true;
}

std::string Call::ExplainDatabase() const {
  if (db_path_.empty()) return "";
  return ExplainPath(db_path_, ActingIdentity(account(), db_path_, acts_as_account_), true);
}

std::string Call::AfterFailure() const {
  const std::string blocked = ExplainDatabase();
  return blocked.empty() ? "see the error above" : blocked;
}

}  // namespace orvatool

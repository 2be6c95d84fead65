#include "call.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "escape.h"
#include "maintenance/act_as_account.h"
#include "maintenance/inspect.h"
#include "maintenance/text.h"
#include "orvadevicedb/utils.h"

namespace orvatool {

int Fail(const std::string& message) {
  (void)std::fprintf(stderr, "orvadevicedb: %s\n", message.c_str());
  return kFailed;
}

void Warn(const std::string& message) {
  (void)std::fprintf(stderr, "orvadevicedb: warning: %s\n", message.c_str());
}

int Usage(const std::string& message) {
  (void)std::fprintf(stderr, "orvadevicedb: %s\nTry 'orvadevicedb --help'.\n", message.c_str());
  return kUsage;
}

using ORVALoginService::internal::ReordersText;
using ORVALoginService::internal::Utf8SequenceAt;

std::string JsonText(const Json::Value& value, bool pretty) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = pretty ? "  " : "";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, value);
  // JsonCpp escapes the controls below U+0020 only. DEL, the C1 controls
  // (CSI among them) and the characters that reorder text can stand only
  // inside a string here (the rest of the text is ASCII), so each is written
  // as the same character escaped, and the JSON's value is the same.
  std::string shown;
  shown.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    std::size_t length = Utf8SequenceAt(text, at, code);
    if (length == 0) {
      length = 1;
      code = 0;  // not valid UTF-8: left as it is
    }
    if (code == 0x7F || (code >= 0x80 && code <= 0x9F) || ReordersText(code)) {
      char escaped[sizeof "\\uFFFF"];
      (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
      shown += escaped;
    } else {
      shown.append(text, at, length);
    }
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
  (void)std::fprintf(stderr, "orvadevicedb: cannot write to standard output: %s\n",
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
  const int sdk_error = errno;
  Fail("no preference folder for " + Quoted(account()) + ": " +
       ExplainNoFolder(account(), sdk_error));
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

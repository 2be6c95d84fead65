#include "orvadevicedb/utils.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "escape.h"
#include "log.h"
#include "orvasdk/orvasdk.h"

namespace ORVALoginService {
namespace {

constexpr int kFolderBufferSize = 1024;
constexpr const char kDBFileName[] = "loginservice.db";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool GetDBPath(const std::string& user, std::string& path) {
  char folder[kFolderBufferSize];
  errno = 0;
  if (ORVAUserPreferenceDirGet(user.c_str(), folder, kFolderBufferSize) < 0) {
    // The SDK's cause: a system limit (no free descriptor), a folder that
    // cannot be made; 0 for an account it does not know.
    const int error = errno;
    if (error != 0) {
      ORVA_LOG_ERROR("Failed to get preference folder: %s", std::strerror(error));
    } else {
      ORVA_LOG_ERROR("Failed to get preference folder");
    }
    errno = error;
    return false;
  }
  // The SDK promises a NUL within the buffer; never read past it regardless.
  std::string result(folder, strnlen(folder, kFolderBufferSize));
  result += '/';
  result += kDBFileName;
  path = std::move(result);
  return true;
}

std::string Trim(const std::string& text) {
  std::string::size_type end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  std::string::size_type start = 0;
  while (start < end && IsSpace(text[start])) ++start;
  return text.substr(start, end - start);
}

namespace internal {

void LogError(const char* file, int line, const char* format, ...) {
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;

  // Long enough for a path and SQLite's message; a longer line is cut.
  char message[2048];
  va_list args;
  va_start(args, format);
  (void)std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  // SQLite's messages quote the schema's own names and expressions: what
  // they hold is shown escaped, never as a control sequence.
  try {
    syslog(LOG_LOCAL1 | LOG_ERR, "%s:%d %s", base, line, EscapeText(message, false).c_str());
  } catch (const std::bad_alloc&) {
    // No memory for the escapes (LogError runs in destructors too): every
    // byte that is not printable ASCII becomes '?'.
    for (char* c = message; *c != '\0'; ++c) {
      if (*c < 0x20 || *c > 0x7E) *c = '?';
    }
    syslog(LOG_LOCAL1 | LOG_ERR, "%s:%d %s", base, line, message);
  }
}

}  // namespace internal
}  // namespace ORVALoginService

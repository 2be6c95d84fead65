// Helpers shared by the library: an account's database path and trimming.
//
// Both functions are thread-safe and keep no state between calls.
#ifndef ORVADEVICEDB_UTILS_H_
#define ORVADEVICEDB_UTILS_H_

#include <string>

#pragma GCC visibility push(default)

namespace ORVALoginService {

// Sets `path` to the account's database file, `<preference folder>/loginservice.db`,
// where the folder is the one the platform SDK names for `user`. Returns false,
// logs, and leaves `path` as it was when the SDK reports failure.
bool GetDBPath(const std::string& user, std::string& path);

// `text` without its leading and trailing white space (isspace).
std::string Trim(const std::string& text);

}  // namespace ORVALoginService

#pragma GCC visibility pop

namespace ORVALoginService {
namespace internal {

// Logs one failure to syslog at LOG_LOCAL1 | LOG_ERR as
// "<base name of file>:<line> <message>", the message formatted from
// `format`. Internal to the library (not exported).
void LogError(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace internal
}  // namespace ORVALoginService

#endif  // ORVADEVICEDB_UTILS_H_

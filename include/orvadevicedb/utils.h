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
// logs, and leaves `path` as it was when the SDK reports failure; errno then
// holds the SDK's cause (also in the line: "Too many open files"), 0 when it
// gave none (an unknown account).
bool GetDBPath(const std::string& user, std::string& path);

// `text` without its leading and trailing white space (isspace).
std::string Trim(const std::string& text);

}  // namespace ORVALoginService

#pragma GCC visibility pop

#endif  // ORVADEVICEDB_UTILS_H_

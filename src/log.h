// The library's one way to report a failure: a line in the system log at
// LOG_LOCAL1 | LOG_ERR, "<source file's base name>:<line> <message>". The
// message is formatted from a constant format; text from outside (paths,
// SQLite's messages) goes in as an argument, never as the format, and the
// line is written with control characters, characters that reorder text
// and bytes that are not UTF-8 escaped (escape.h). Private to the library
// (not installed, not exported).
#ifndef ORVADEVICEDB_SRC_LOG_H_
#define ORVADEVICEDB_SRC_LOG_H_

namespace ORVALoginService {
namespace internal {

void LogError(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace internal
}  // namespace ORVALoginService

// Logs one failure with the caller's file and line.
#define ORVA_LOG_ERROR(...) ::ORVALoginService::internal::LogError(__FILE__, __LINE__, __VA_ARGS__)

#endif  // ORVADEVICEDB_SRC_LOG_H_

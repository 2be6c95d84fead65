// How the maintenance work (check, backup, restore, recover) fails: with a
// Failure whose text is the whole line for it, outside text in it already
// escaped (text.h). The tool prints it and exits 1.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_FAILURE_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_FAILURE_H_

#include <cstring>
#include <stdexcept>
#include <string>

namespace orvatool {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The system's text for the error `error` (errno), for a Failure's line.
inline std::string SystemError(int error) { return std::strerror(error); }

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_FAILURE_H_

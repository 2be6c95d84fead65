// A file descriptor owned by scope: closed when the object goes, or earlier
// with Close(), which reports the close's own error.
#ifndef ORVADEVICEDB_SRC_MAINTENANCE_FD_H_
#define ORVADEVICEDB_SRC_MAINTENANCE_FD_H_

#include <unistd.h>

namespace orvatool {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now; false (errno set) when the close reported an error.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace orvatool

#endif  // ORVADEVICEDB_SRC_MAINTENANCE_FD_H_

#pragma once
// A file descriptor that closes itself.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace oxa::helper {

// Owns a descriptor (negative: none) and closes it when destroyed, unless
// it was released or closed before.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor held before goes with `other`, which closes it.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor now, for an order of closes the holder's
  // end would not keep, and holds `fd` instead; the held one given again
  // stays open.
  void reset(int fd = -1) {
    if (fd == fd_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, where a failed close is worth reporting (a written file);
  // the error number, else 0.
  int close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_;
};

}  // namespace oxa::helper

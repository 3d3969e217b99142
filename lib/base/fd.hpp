// Owns a file descriptor and closes it on every way out.
#pragma once

#include <unistd.h>

namespace base {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes it now.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Hands the descriptor over; the owner no longer closes it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace base

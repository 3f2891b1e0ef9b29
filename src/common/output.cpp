#include "common/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace kwol {

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // ignored: see the header
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kwol

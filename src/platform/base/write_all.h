// Writing a whole buffer to a descriptor. Header-only: the web-process extension uses it too.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <optional>

namespace platform {

// Writes all `n` bytes at the descriptor's offset, again after an interrupted write. None when
// every byte went out, else the system error number, or 0 for a write that made no progress.
// Each caller words the failure its own way.
inline std::optional<int> write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return 0;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

}  // namespace platform

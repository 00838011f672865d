/*
 * Reads a file whole through plain descriptor reads in 4096-byte pieces, giving none on any open
 * or read failure.
 */
#include "platform/small_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace platform {

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried; a zero-byte read marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace platform

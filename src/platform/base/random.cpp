/*
 * Fills buffers from the kernel's getrandom call and aborts on failure. Writes bytes as unpadded
 * URL-safe base64 through libsodium.
 */
#include "platform/base/random.h"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

void system_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    // A signal that interrupts the call is retried. A short read moves on to fill the remaining
    // bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "the system's random source failed: %s\n",
                   n < 0 ? std::strerror(errno) : "no bytes");
      std::abort();
    }
    done += size_t(n);
  }
}

std::string base64url_unpadded(std::span<const uint8_t> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  // sodium_base64_encoded_len counts a terminating NUL, which this resize trims off.
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace platform

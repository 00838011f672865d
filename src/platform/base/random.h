// The operating system's random source, and the text forms that tokens are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Fills `out` from the kernel's random source. A failure is a broken invariant: one line on
// stderr naming the system's random source, then the program ends.
void system_random(std::span<uint8_t> out);

// RFC 4648 base64 with the URL-safe alphabet, without padding.
std::string base64url_unpadded(std::span<const uint8_t> bytes);

}  // namespace platform

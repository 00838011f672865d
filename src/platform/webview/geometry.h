// Plain geometry records; physical pixels unless a name says otherwise.
#pragma once

#include <algorithm>
#include <cstdint>

namespace platform {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

// The length that [a, a + a_len) and [b, b + b_len) share, negative when they lie apart. Taken
// in 64 bits, so that positions and lengths near the edges of the 32-bit range cannot wrap into
// a false overlap.
constexpr int64_t shared_length(int64_t a, int64_t a_len, int64_t b, int64_t b_len) {
  return std::min(a + a_len, b + b_len) - std::max(a, b);
}

// Whether the area at (x, y), w by h, shares at least `minimum` with `monitor`, across and down:
// how the shell tells that a person can still reach a window.
constexpr bool overlaps_by(int64_t x, int64_t y, int64_t w, int64_t h, const Rect& monitor,
                           Size minimum) {
  return shared_length(x, w, monitor.x, monitor.width) >= minimum.width &&
         shared_length(y, h, monitor.y, monitor.height) >= minimum.height;
}

constexpr bool overlaps_by(const Rect& area, const Rect& monitor, Size minimum) {
  return overlaps_by(area.x, area.y, area.width, area.height, monitor, minimum);
}

}  // namespace platform

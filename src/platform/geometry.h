// Plain geometry records; physical pixels unless a name says otherwise.
#pragma once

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

}  // namespace platform

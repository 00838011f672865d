/*
 * A popup keeps its frame when it overlaps any monitor by at least the minimum overlap. Otherwise
 * it is shrunk to the fallback monitor and centred on it, with 64-bit arithmetic clamped back to
 * 32 bits.
 */
#include "main/popup_fit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace obx {
namespace {

bool visible_on(const platform::Rect& frame, const platform::Rect& monitor) {
  return platform::overlaps_by(frame, monitor, {kPopupMinOverlapX, kPopupMinOverlapY});
}

// Halves and rounds toward negative infinity: 5 gives 2, and -3 gives -2.
int64_t half_down(int64_t v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// Clamps the sum to the int32 range, so a far-off monitor origin cannot wrap around in the cast.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::optional<platform::Rect> fit_popup(const platform::Rect& frame,
                                        const std::vector<platform::Rect>& monitors,
                                        const std::optional<platform::Rect>& fallback) {
  // One monitor that shows the popup enough is enough to keep it; the fallback is not even looked
  // at.
  for (const auto& monitor : monitors) {
    if (visible_on(frame, monitor)) return std::nullopt;
  }
  if (!fallback) return std::nullopt;
  const platform::Rect& m = *fallback;
  // For example, a fallback of {0,0,1920,1080} and a frame of 2500×800 give width 1920 and height
  // 800, with x = 0 and y = 0 + half_down(280) = 140.
  int32_t width = std::min(m.width, frame.width);
  int32_t height = std::min(m.height, frame.height);
  return platform::Rect{
      clamp32(int64_t{m.x} + half_down(int64_t{m.width} - width)),
      clamp32(int64_t{m.y} + half_down(int64_t{m.height} - height)),
      width,
      height,
  };
}

}  // namespace obx

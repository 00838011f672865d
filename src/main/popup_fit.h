// Keeping a window that a page opened on screen.
#pragma once

#include <optional>
#include <vector>

#include "platform/webview/geometry.h"

namespace obx {

// The smallest overlap with a monitor that counts as visible.
inline constexpr int kPopupMinOverlapX = 64;
inline constexpr int kPopupMinOverlapY = 32;

// Given the popup's outer frame, all monitors and the monitor to fall back on (that of the
// window "main", else the primary one), all in physical pixels: none when the popup stays as it
// is (it overlaps some monitor enough, or there is no monitor to fall back on), else the frame
// it takes, shrunk to the fallback monitor where larger and centred on it (halves rounded
// down).
std::optional<platform::Rect> fit_popup(const platform::Rect& frame,
                                        const std::vector<platform::Rect>& monitors,
                                        const std::optional<platform::Rect>& fallback);

}  // namespace obx

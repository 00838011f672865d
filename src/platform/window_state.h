// Temporary until the window-state keeper lands.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace platform {
inline constexpr uint32_t kAllStateFlags = 63;
Result<void> store_window_state(uint32_t flags);
}  // namespace platform

// Opening addresses with the desktop's default handler.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace platform {

// Hands `url` to the desktop's default handler for its scheme (GIO's app-info lookup). Any
// thread; does not wait for the handler.
Result<void> open_in_browser(const std::string& url);

}  // namespace platform

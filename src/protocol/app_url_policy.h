// What belongs to the shell's site: windows follow these addresses and hand all others to the
// desktop.
#pragma once

#include <string_view>

#include "platform/base/url.h"

namespace obx {

// blob:, data: and about: addresses, every ombrix: address, and http(s) addresses whose host is
// exactly "ombrix.localhost" (any port and path).
bool is_app_url(const platform::Url& url);
// The same for an address text; one that does not parse is not the app's.
bool is_app_url(std::string_view url);

}  // namespace obx

// Page-side texts compiled into the program.
#pragma once

#include <string_view>

namespace obx::assets {
extern const std::string_view bridge_js;     // the page API script
extern const std::string_view account_html;  // the sign-in page
}  // namespace obx::assets

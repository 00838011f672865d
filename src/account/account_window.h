// The sign-in window: the shell's own small window that shows the sign-in page.
#pragma once

#include <string>

#include "account/account_state.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"

namespace obx {

inline constexpr char kAccountWindowLabel[] = "account";
inline constexpr char kSignInOffText[] = "off: this build has no sign-in";

// The builder of the sign-in window: fixed 460 by 520, centred, above "main" when that exists,
// the flags and page API scripts and no hook of the app windows. `flags_script` is the text of
// the flags state; `has_main` whether the window "main" is open.
platform::WindowBuilder account_window_builder(const std::string& flags_script, bool has_main);

// Opens the sign-in window, or brings the open one forward. Main thread.
platform::Result<platform::Json> obx_account_window(platform::App& app);

}  // namespace obx

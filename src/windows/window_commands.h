// The window list and focus commands, closing one's own window, and the notices that tell the
// hub page about its app windows. All of it runs on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "windows/suite_state.h"

namespace obx {

inline constexpr std::string_view kNotSuiteText = "off: not the suite";
inline constexpr std::string_view kUnknownWindowText = "unknown window";
inline constexpr std::string_view kNoHubText = "no hub";

// Un-minimizes and shows the window (failures ignored), then focuses it; only the focus can fail.
platform::Result<void> bring_to_front(const platform::WindowRef& window);

// The script that hands {"id": label, "type": kind} to the hub page's windows hook, when the page
// installed it.
std::string hub_notice_script(std::string_view kind, std::string_view label);
// Runs that script in "main" without waiting; nothing happens without a hub.
void notify_hub(platform::App& app, std::string_view kind, std::string_view label);

// The hub and the app windows, "main" first; any caller may ask.
platform::Result<platform::Json> obx_windows_list(platform::App& app, const Suite& suite);
platform::Result<platform::Json> obx_windows_focus(platform::App& app, const Suite& suite,
                                                   const std::string& id);
platform::Result<platform::Json> obx_windows_focus_hub(platform::App& app, const Suite& suite);

// Closes the caller when it is the sign-in window or an app window; answers null in every mode.
platform::Json obx_close_window(const platform::WindowRef& caller);
// Whether obx_close_window closes a window with this label.
bool closes_itself(std::string_view label);

// Puts the caller into full screen or out of it; a window already so is left alone, and
// failures are not reported.
void obx_set_fullscreen(const platform::WindowRef& caller, bool on);

}  // namespace obx

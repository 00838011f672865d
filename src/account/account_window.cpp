/*
 * Opens the sign-in window or brings an open one forward. obx_account_window refuses when sign-in
 * is off and reuses a window found by its label. Otherwise it builds a new one from
 * account_window_builder, using the flags script and whether "main" exists.
 */
#include "account/account_window.h"

#include "main/app_window.h"
#include "protocol/site_files.h"
#include "windows/suite_state.h"

namespace obx {

platform::WindowBuilder account_window_builder(const std::string& flags_script, bool has_main) {
  platform::WindowBuilder b;
  b.label = kAccountWindowLabel;
  b.url = app_url(".shell/account.html");
  b.title = std::string("Sign in to ") + kWebsiteHost;
  b.inner_size = platform::Size{460, 520};
  b.resizable = false;
  b.centered = true;
  if (has_main) b.owner = std::string(kHubLabel);
  b.add_init_script(flags_script);
  add_bridge_script(b);
  return b;
}

platform::Result<platform::Json> obx_account_window(platform::App& app) {
  auto& account = app.managed_state<Account>();
  if (!account.enabled) return platform::fail(kSignInOffText);
  // This lookup uses the label the builder sets, so an open sign-in window is reused rather than
  // built again.
  if (auto open = app.find_window(kAccountWindowLabel)) {
    // Brought forward where it is: not shown again, not moved.
    (void)open->unminimize();
    auto focused = open->focus();
    // Only a failed focus is reported; the result of unminimize is ignored.
    if (!focused) return std::move(focused).take_error();
    return platform::Json(nullptr);
  }
  auto builder = account_window_builder(app.managed_state<ShellFlags>().script,
                                        main_window(app).has_value());
  auto built = app.build_webview_window(std::move(builder));
  if (!built) return std::move(built).take_error();
  return platform::Json(nullptr);
}

}  // namespace obx

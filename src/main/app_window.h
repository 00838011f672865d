// App windows: the builder every shell window with the page API starts from, and the policy
// that keeps those windows on the shell's own site.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/webview/app.h"
#include "platform/webview/window.h"

typedef struct _WebKitWebView WebKitWebView;

namespace obx {

// The flags script text, registered as a managed state.
struct ShellFlags {
  std::string script;
};

// A window builder with the flags and page API scripts, the popup, download, title and
// navigation hooks and the minimum size; the caller adds its own options and builds it.
platform::WindowBuilder build_app_window(platform::App& app, const std::string& label,
                                         const std::string& url, const std::string& title);

// Adds the page API script as a main-frame init script.
platform::WindowBuilder& add_bridge_script(platform::WindowBuilder& builder);

// Allows the navigation when the address belongs to the app; otherwise hands it to the desktop.
bool guard_navigation(const std::string& url);

// Gives a non-empty document title to the window.
void follow_page_title(const std::string& label, const std::string& title);

// Lets page scripts open windows without a user gesture.
void allow_script_popups(WebKitWebView* view);

// The new-window hook: a builder for a popup at an app address, or none (the address went to
// the desktop instead).
std::optional<platform::WindowBuilder> open_popup_window(platform::App& app,
                                                         const std::string& title,
                                                         const std::string& url);

// Labels of popups are "popup-" and this counter's value, taken once per allowed window.open.
extern std::atomic<uint32_t> popup_counter;

}  // namespace obx

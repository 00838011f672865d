#include "windows/window_commands.h"

#include <vector>

namespace obx {

platform::Result<void> bring_to_front(const platform::WindowRef& window) {
  (void)window.unminimize();
  (void)window.show();
  return window.focus();
}

std::string hub_notice_script(std::string_view kind, std::string_view label) {
  platform::Json notice = platform::Json::object();
  notice["id"] = std::string(label);
  notice["type"] = std::string(kind);
  // This runs inside window events: a stray byte must not throw through a GTK callback.
  std::string json = notice.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
  return "window.__obxDesktopWindows&&window.__obxDesktopWindows(" + json + ")";
}

void notify_hub(platform::App& app, std::string_view kind, std::string_view label) {
  auto hub = main_window(app);
  if (!hub) return;
  (void)hub->run_page_script(hub_notice_script(kind, label));
}

platform::Result<platform::Json> obx_windows_list(platform::App& app, const Suite& suite) {
  if (!suite.on) return platform::fail(std::string(kNotSuiteText));
  std::vector<WindowEntry> entries;
  for (const platform::WindowRef& w : app.list_windows()) {
    auto app_name = label_app(w.label());
    if (!app_name) continue;
    WindowEntry e;
    e.id = w.label();
    e.app = std::move(*app_name);
    // Title before focus; neither failing fails the list.
    auto title = w.title();
    e.title = title ? std::move(*title) : std::string();
    auto focused = w.has_focus();
    e.focused = focused && *focused;
    entries.push_back(std::move(e));
  }
  order_window_list(entries);
  return window_list_json(entries);
}

platform::Result<platform::Json> obx_windows_focus(platform::App& app, const Suite& suite,
                                                   const std::string& id) {
  if (!suite.on) return platform::fail(std::string(kNotSuiteText));
  // Only the hub and app windows: never the sign-in window or a popup.
  if (!label_app(id)) return platform::fail(std::string(kUnknownWindowText));
  auto window = app.find_window(id);
  if (!window) return platform::fail(std::string(kUnknownWindowText));
  if (auto r = bring_to_front(*window); !r) return std::move(r).take_error();
  return platform::Json(nullptr);
}

platform::Result<platform::Json> obx_windows_focus_hub(platform::App& app, const Suite& suite) {
  if (!suite.on) return platform::fail(std::string(kNotSuiteText));
  auto hub = main_window(app);
  if (!hub) return platform::fail(std::string(kNoHubText));
  if (auto r = bring_to_front(*hub); !r) return std::move(r).take_error();
  return platform::Json(nullptr);
}

bool closes_itself(std::string_view label) {
  return label == "account" || label.starts_with("app-");
}

platform::Json obx_close_window(const platform::WindowRef& caller) {
  // The hub and popups stay: a page may close only its own sign-in or app window.
  if (closes_itself(caller.label())) (void)caller.close();
  return platform::Json(nullptr);
}

}  // namespace obx

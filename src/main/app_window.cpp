/*
 * Builds the shell's app windows and their popups with the platform window builder. Each app
 * window gets the shell-flag script, the bridge script, a navigation guard, title following, a
 * download hook that grants the saved file, and a hook that turns script popups into windows.
 * Addresses that are not app URLs never load inside: both navigation and popups send them to the
 * browser. Popups get a numbered label and are moved back on screen once built.
 */
#include "main/app_window.h"

#include <webkit2/webkit2.h>

#include "assets.h"
#include "files/download_prompt.h"
#include "files/grants.h"
#include "main/popup_fit.h"
#include "platform/webview/opener.h"
#include "protocol/app_url_policy.h"
#include "protocol/site_answer.h"
#include "protocol/site_files.h"
#include "windows/suite_state.h"

namespace obx {

// fetch_add gives each popup its own number across threads, so labels stay distinct until the
// counter wraps.
std::atomic<uint32_t> popup_counter{0};

namespace {

constexpr platform::Size kMinimumInnerSize{960, 600};

bool is_site_address(std::string_view uri) {
  // True only when the site scheme is followed directly by ':', so a longer scheme that starts
  // with the same letters fails.
  return uri.size() > kSiteScheme.size() && uri.substr(0, kSiteScheme.size()) == kSiteScheme &&
         uri[kSiteScheme.size()] == ':';
}

// What the site scheme answers a GET of `uri`, when that is a served file.
platform::Result<std::string> fetch_site_file(const std::string& uri) {
  SiteAnswer answer = answer_site_request(platform::App::get().managed_state<Site>(), "GET", uri);
  // Only a 200 yields bytes; a 404 becomes "Not found", and every other status one general
  // refusal.
  if (answer.status == 200) return std::move(answer.body);
  if (answer.status == 404) return platform::fail("Not found");
  return platform::fail("the file cannot be read");
}

// The download hook: the picked file is granted so the page can reach it afterwards.
void download_hook(const std::string& label, WebKitDownload* download) {
  auto grant = [](const std::string& path) {
    // Grants are looked up at call time from the app's managed state, so the lambda captures
    // nothing.
    grant_file(platform::App::get().managed_state<Grants>(), path);
  };
  ask_download_path(label, download, grant, SiteDownloads{is_site_address, fetch_site_file});
}

// Keeps a popup on screen: when it overlaps no monitor enough, it is fitted into and centred on
// the monitor of "main" (or the primary one).
void keep_on_screen(platform::App& app, const std::string& label) {
  auto popup = app.find_window(label);
  if (!popup) return;
  auto frame = popup->frame();
  if (!frame) return;
  auto monitors = popup->monitors();
  std::vector<platform::Rect> rects;
  if (monitors)
    for (auto& m : *monitors) rects.push_back(m.rect);
  // The monitor of "main" comes first, then the popup's primary one; with neither, fit_popup is
  // given none.
  std::optional<platform::Rect> chosen;
  auto main = main_window(app);
  if (main) {
    if (auto m = main->current_monitor()) chosen = m->rect;
  }
  if (!chosen) {
    if (auto m = popup->primary_monitor()) chosen = m->rect;
  }
  auto fit = fit_popup(*frame, rects, chosen);
  // Without a fit the popup keeps its size and place.
  if (!fit) return;
  popup->resize(platform::Size{fit->width, fit->height});
  popup->move(platform::Point{fit->x, fit->y});
}

}  // namespace

platform::WindowBuilder& add_bridge_script(platform::WindowBuilder& builder) {
  return builder.add_init_script(std::string(assets::bridge_js));
}

bool guard_navigation(const std::string& url) {
  // Anything else opens in the browser, whose own result is ignored, and is refused here.
  if (is_app_url(url)) return true;
  (void)platform::open_in_browser(url);
  return false;
}

void follow_page_title(const std::string& label, const std::string& title) {
  if (title.empty()) return;
  if (auto w = platform::App::get().find_window(label)) w->retitle(title);
}

void allow_script_popups(WebKitWebView* view) {
  if (!view) return;
  if (WebKitSettings* s = webkit_web_view_get_settings(view))
    webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
}

std::optional<platform::WindowBuilder> open_popup_window(platform::App& app,
                                                         const std::string& title,
                                                         const std::string& url) {
  if (!is_app_url(url)) {
    (void)platform::open_in_browser(url);
    return std::nullopt;
  }
  uint32_t n = popup_counter.fetch_add(1);
  platform::WindowBuilder b;
  b.label = "popup-" + std::to_string(n);
  b.url = url;
  b.title = title;
  b.title_hook = follow_page_title;
  b.download_hook = download_hook;
  b.after_build = [&app](const std::string& label) { keep_on_screen(app, label); };
  return b;
}

platform::WindowBuilder build_app_window(platform::App& app, const std::string& label,
                                         const std::string& url, const std::string& title) {
  platform::WindowBuilder b;
  b.label = label;
  b.url = url;
  b.title = title;
  b.add_init_script(app.managed_state<ShellFlags>().script);
  add_bridge_script(b);
  // Popups start with the opener's title; their page's title replaces it later.
  b.new_window_hook = [&app, title](const std::string& popup_url) {
    return open_popup_window(app, title, popup_url);
  };
  b.download_hook = download_hook;
  b.title_hook = follow_page_title;
  b.min_inner_size = kMinimumInnerSize;
  b.navigation_hook = guard_navigation;
  return b;
}

}  // namespace obx

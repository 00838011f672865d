/*
 * Opens a suite app window for the hub. read_open_args takes the "args" value from the call and
 * reads it as an OpenArgs record. obx_windows_open checks suite mode, the caller, the app name,
 * the app's page on the site, the search and every path's grant before changing anything. It then
 * takes a new label, renews the grants of the paths and stores them as pending under that label.
 * It sizes the window from the remembered place when that place still overlaps a monitor, builds
 * the window, hooks its events and tells the hub.
 */
#include "windows/open_window.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "main/app_window.h"
#include "platform/base/args.h"
#include "platform/base/record.h"
#include "protocol/site_files.h"
#include "windows/places.h"
#include "windows/window_commands.h"
#include "windows/window_events.h"

namespace obx {
namespace {

constexpr std::string_view kCommand = "obx_windows_open";
constexpr std::string_view kArgs = "args";
constexpr size_t kMaxAppName = 32;
constexpr size_t kMaxSearch = 512;
// Floors applied to a remembered size, so a small saved window reopens at least 960 by 600.
constexpr uint32_t kMinWidth = 960;
constexpr uint32_t kMinHeight = 600;
// Used, maximized, when no place is remembered or the remembered one is off every monitor.
constexpr platform::Size kUnplacedSize{1440, 900};

// Clamps before the cast: a width of 3000000000 gives 2147483647 instead of wrapping negative.
int32_t to_int32(uint32_t v) {
  return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
}

std::vector<platform::Rect> desktop_monitors(platform::App& app) {
  std::vector<platform::Rect> rects;
  auto monitors = app.monitors();
  // A failure to list monitors gives an empty list, which makes place_if_visible drop any
  // remembered place.
  if (!monitors) return rects;
  for (const platform::Monitor& m : *monitors) rects.push_back(m.rect);
  return rects;
}

std::optional<Place> remembered_place(Suite& suite, const std::string& app) {
  // Copies the place under places_lock, the lock save_place holds while it changes the map.
  std::lock_guard lock(suite.places_lock);
  auto it = suite.places.find(app);
  if (it == suite.places.end()) return std::nullopt;
  return it->second;
}

}  // namespace

platform::Result<OpenArgs> read_open_args(const platform::Json& call_args) {
  // A non-object and an object without "args" both answer the same missing-key text.
  auto it = call_args.is_object() ? call_args.find(kArgs) : call_args.end();
  if (!call_args.is_object() || it == call_args.end())
    return platform::fail(
        platform::invalid_arg_text(kCommand, kArgs, platform::missing_key_detail(kArgs)));
  OpenArgs out;
  // Only `app` is required; a missing paths or search keeps an empty list or empty text.
  auto read = platform::read_record(*it, "OpenArgs",
                                    {
                                        {"app", true, platform::field_string(out.app)},
                                        {"paths", false, platform::field_strings(out.paths)},
                                        {"search", false, platform::field_string(out.search)},
                                    });
  if (!read) return platform::fail(platform::invalid_arg_text(kCommand, kArgs, read.error()));
  return out;
}

bool is_app_name(std::string_view app) {
  if (app.empty() || app.size() > kMaxAppName) return false;
  // Bytes are unsigned, so any non-ASCII byte falls outside both ranges; "Notes" fails on its
  // capital.
  for (unsigned char c : app) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return app != kHubApp;
}

bool is_search(std::string_view search) {
  if (search.empty()) return true;
  // For example, "?q=a b" fails on the space (0x20), while "?q=a%20b" passes.
  if (search.size() > kMaxSearch || search.front() != '?') return false;
  for (unsigned char c : search) {
    if (c < 0x21 || c > 0x7E || c == '#' || c == '\\') return false;
  }
  return true;
}

std::string app_page_path(std::string_view app) {
  return "apps/" + std::string(app) + "/index.html";
}

std::string app_page_url(std::string_view app, std::string_view search) {
  return app_url(app_page_path(app) + std::string(search));
}

platform::Result<platform::Json> obx_windows_open(platform::App& app,
                                                  const platform::WindowRef& caller, Suite& suite,
                                                  Grants& grants, const OpenArgs& args) {
  // The checks change nothing; the first one that fails answers.
  if (!suite.on) return platform::fail(std::string(kNotSuiteText));
  if (caller.label() != kHubLabel) return platform::fail("not_allowed: only the hub opens windows");
  if (!is_app_name(args.app)) return platform::fail("unknown app");
  // Resolves "/apps/<app>/index.html" under the suite root by the request rules, so an app without
  // a page answers "unknown app <name>".
  if (!site_file_for_path(suite.root, "/" + app_page_path(args.app)))
    return platform::fail("unknown app " + args.app);
  if (!is_search(args.search)) return platform::fail("bad search");
  for (const std::string& path : args.paths) {
    // As the file commands reach it: a path that leaves its folder grant through a link is
    // not granted, nor is the folder of a sheet set behind such a link.
    if (!require_allowed(grants, path)) return platform::fail("not_allowed: " + path);
  }

  // For app "notes" with the counter at 3, the label is "app-notes-3"; the counter only grows, so
  // labels are not reused.
  const std::string label = "app-" + args.app + "-" + std::to_string(suite.next.fetch_add(1));
  if (!args.paths.empty()) {
    for (const std::string& path : args.paths) renew_opened_file(grants, path);
    std::lock_guard lock(suite.pending_lock);
    // The paths are stored under the label before the window exists.
    suite.pending[label] = args.paths;
  }

  const std::string url = app_page_url(args.app, args.search);
  const std::vector<platform::Rect> monitors = desktop_monitors(app);
  // Without monitors any remembered place is dropped.
  const std::optional<Place> place = place_if_visible(remembered_place(suite, args.app), monitors);
  auto builder = build_app_window(app, label, url, args.app);
  if (!place) {
    builder.inner_size = kUnplacedSize;
    builder.maximized = true;
  } else {
    // Example: a remembered 800 by 700 opens at 960 by 700; the position and maximized state are
    // taken as saved.
    builder.inner_size = platform::Size{to_int32(std::max(place->w, kMinWidth)),
                                        to_int32(std::max(place->h, kMinHeight))};
    builder.position = platform::Point{place->x, place->y};
    builder.maximized = place->maximized;
  }

  // A failed build keeps the renewed grants, the pending entry and the used number.
  auto window = app.build_webview_window(std::move(builder));
  if (!window) return std::move(window).take_error();
  window->with_native_webview(allow_script_popups);
  window->window_events_hook(suite_window_events(app, *window, args.app, label));
  // The hub hears of the window only after its events are hooked.
  notify_hub(app, "opened", label);

  platform::Json answer = platform::Json::object();
  answer["id"] = label;
  return answer;
}

}  // namespace obx

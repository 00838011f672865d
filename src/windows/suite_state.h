// The state that suite mode works on, built at every start, and the window labels by which
// windows are told apart: "main", "app-<app>-<n>", "account", "popup-<n>".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/webview/app.h"
#include "windows/places.h"

namespace obx {

// The hub's window label, and the app name that the hub stands for in the window list.
inline constexpr std::string_view kHubLabel = "main";
inline constexpr std::string_view kHubApp = "vantrel";

// The open hub window, if any. Any thread.
inline std::optional<platform::WindowRef> main_window(const platform::App& app) {
  return app.find_window(kHubLabel);
}

// Each lock guards the one field below it; the two are never held together.
struct Suite {
  // Reads places.json from the data folder when there is one; nothing is written.
  Suite(std::filesystem::path root, std::optional<std::filesystem::path> data_folder, bool on);

  const std::filesystem::path root;                        // the site folder
  const std::optional<std::filesystem::path> places_file;  // none: places live in memory only

  std::mutex pending_lock;
  // Window label -> path texts handed to that new app window, until its page asks for them.
  std::map<std::string, std::vector<std::string>> pending;

  std::mutex places_lock;
  PlaceMap places;

  // Number of the next app window, shared by all apps; fetch_add wraps.
  std::atomic<uint32_t> next{1};

  const bool on;  // suite mode
};

// The app of a window label: "vantrel" for the hub "main", <app> for "app-<app>-<n>" where n is
// a u32 in decimal digits; none for any other label.
std::optional<std::string> label_app(std::string_view label);

// One entry of the window list.
struct WindowEntry {
  std::string id;  // the label
  std::string app;
  std::string title;
  bool focused = false;
};

// "main" first, then the others by label, compared byte by byte.
void order_window_list(std::vector<WindowEntry>& entries);
// The JSON array of the entries, keys id, app, title, focused in this order.
platform::Json window_list_json(const std::vector<WindowEntry>& entries);

}  // namespace obx

// What an app window's events do to the remembered places, its waiting launch files and the hub.
#pragma once

#include <optional>
#include <string>

#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "windows/places.h"

namespace obx {

// The window's place now, measured through the platform; none when it cannot be read.
std::optional<Place> window_place(const platform::WindowRef& window);

// The handler of one app window: moves and resizes keep its app's place in memory, a close
// request and the destruction also write places.json; destruction drops the window's waiting
// launch files and tells the hub "closed"; gaining focus tells the hub "focus".
platform::WindowEventsHook suite_window_events(platform::App& app,
                                               const platform::WindowRef& window,
                                               std::string app_name, std::string label);

}  // namespace obx

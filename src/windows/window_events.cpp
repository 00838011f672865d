/*
 * Turns platform window events into updates of the suite's remembered places, its pending launch
 * paths and notices to the hub. suite_window_events packs the app, a weak handle to the window
 * record, the app name and the label into an AppWindowEvents functor. On each event the functor
 * fetches the Suite managed state and measures the window through metrics_of and window_place. It
 * writes the place into memory under places_lock, and writes places.json only on a close request
 * or on destruction.
 */
#include "windows/window_events.h"

#include <memory>
#include <mutex>
#include <utility>

#include "windows/suite_state.h"
#include "windows/window_commands.h"

namespace obx {
namespace {

using Kind = platform::WindowEvent::Kind;

// The platform reads all of a window's metrics at once, so they are all there or none are.
WindowReading metrics_of(const platform::WindowRef& window) {
  WindowReading m;
  auto read = window.metrics();
  if (!read) return m;
  m.maximized = read->maximized;
  m.outer_position = WindowReading::Position{read->outer_position.x, read->outer_position.y};
  // A negative width or height is never cast to unsigned. inner_size then stays empty, so
  // window_place gives none, even though position, maximized and scale are still filled in.
  if (read->inner_size.width >= 0 && read->inner_size.height >= 0) {
    m.inner_size = WindowReading::Size{static_cast<uint32_t>(read->inner_size.width),
                                       static_cast<uint32_t>(read->inner_size.height)};
  }
  m.scale = read->scale;
  return m;
}

struct AppWindowEvents {
  platform::App& app;
  // Weak: the handler lives in the window's own record and must not keep it alive.
  std::weak_ptr<platform::WindowRecord> window;
  std::string app_name;
  std::string label;

  std::optional<Place> measure() const {
    // A record that is already freed gives none, so a late event measures nothing.
    auto record = window.lock();
    if (!record) return std::nullopt;
    return window_place(platform::WindowRef(std::move(record)));
  }

  void operator()(const platform::WindowEvent& event) const {
    // The Suite is looked up on every event rather than captured, so the functor holds only the
    // App reference.
    Suite& suite = app.managed_state<Suite>();
    switch (event.kind) {
      case Kind::kResized:
      case Kind::kMoved:
        // Memory only: dragging a window writes nothing.
        if (auto p = measure()) {
          std::lock_guard lock(suite.places_lock);
          // One entry per app: whichever of its windows moved last replaces the place stored
          // before.
          suite.places[app_name] = *p;
        }
        break;
      case Kind::kCloseRequested:
        if (auto p = measure()) save_place(suite, app_name, *p);
        break;
      case Kind::kDestroyed: {
        // The window can no longer be measured here, so the place last kept in memory is what gets
        // saved. The lock is released first because save_place takes the same non-recursive mutex.
        std::optional<Place> last;
        {
          std::lock_guard lock(suite.places_lock);
          if (auto it = suite.places.find(app_name); it != suite.places.end()) last = it->second;
        }
        // save_place takes the places lock itself.
        if (last) save_place(suite, app_name, *last);
        {
          std::lock_guard lock(suite.pending_lock);
          // Paths handed to this window that its page never asked for are dropped with it.
          suite.pending.erase(label);
        }
        notify_hub(app, "closed", label);
        break;
      }
      case Kind::kFocusGained:
        notify_hub(app, "focus", label);
        break;
      default:
        break;
    }
  }
};

}  // namespace

// All metrics are read in one platform call, then the place rules in places.h are applied.
std::optional<Place> window_place(const platform::WindowRef& window) {
  return window_place(metrics_of(window));
}

platform::WindowEventsHook suite_window_events(platform::App& app,
                                               const platform::WindowRef& window,
                                               std::string app_name, std::string label) {
  return AppWindowEvents{app, window.record(), std::move(app_name), std::move(label)};
}

}  // namespace obx

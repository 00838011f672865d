// Keeping the size, place and state of chosen windows across runs, in one JSON file of the
// configuration folder: restored as each such window is created, saved when the application
// ends and whenever asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/webview/geometry.h"

namespace platform {

// The parts of a window's state that are kept; combine them as a bit set.
enum StateFlag : uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};
inline constexpr uint32_t kAllStateFlags = 63;

// The kept state of one window; a part that is not known is left out. Size (inner) and
// position (the frame's top-left corner), in logical pixels, are those the window has when it
// is neither maximized nor fullscreen, so that a window restored maximized unmaximizes to where
// it was.
struct WindowState {
  std::optional<Size> size;
  std::optional<Point> position;
  std::optional<bool> maximized;
  std::optional<bool> visible;
  std::optional<bool> decorated;
  std::optional<bool> fullscreen;

  bool operator==(const WindowState&) const;
};
using WindowStates = std::map<std::string, WindowState>;

// The file: one object keyed by window label, e.g. {"main":{"width":1440,"height":900,"x":40,
// "y":30,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}}. A text that is
// not a JSON object gives no entry; an entry that is not an object, and a part of the wrong
// type or out of range, is skipped; other keys are ignored.
WindowStates parse_window_states(std::string_view text);
std::string window_states_json(const WindowStates& states);

// `base` with the parts named in `flags` taken from `update` where `update` knows them.
WindowState merge_window_state(WindowState base, const WindowState& update, uint32_t flags);

// Whether a window of `size` at `position` (logical) lies on a monitor far enough for the person
// to reach it (without a size: its top-left corner does); a saved place on a monitor that has
// gone is not restored.
bool place_on_screen(Point position, std::optional<Size> size, const std::vector<Rect>& monitors);

// Follows the size and position a window has while it is neither maximized nor fullscreen. The
// window manager may report the configure of a maximize before the state change itself, so that
// it is taken for normal geometry; once the maximize has settled, `zoomed` takes it back when it
// matches the zoomed geometry.
class NormalGeometry {
 public:
  void seed(std::optional<Point> position, std::optional<Size> size);
  // A configure of the window while it is neither maximized nor fullscreen.
  void configured(Point position, Size size);
  // The window is maximized or fullscreen, settled at this geometry.
  void zoomed(Point position, Size size);
  std::optional<Point> position() const { return position_; }
  std::optional<Size> size() const { return size_; }

 private:
  std::optional<Point> position_, last_position_;
  std::optional<Size> size_, last_size_;
};

struct WindowStateOptions {
  std::string file_name = ".window-state.json";
  uint32_t flags = kAllStateFlags;
  // The labels of the windows to keep; none keeps every window.
  std::function<bool(const std::string& label)> filter;
};

// Registers the keeper once, on the main thread, before the application runs. Each new window
// whose label passes the filter gets its saved state before it is first shown; when the
// application ends, the state of every kept window is saved: that of a window still open, and
// for one already gone the snapshot taken at its close request or at the last save.
void window_state_keeper(WindowStateOptions options);

// Saves the parts in `flags` of every open kept window now. Any thread. Fails when no keeper
// is registered or the file cannot be written; there is nothing to save without a
// configuration folder.
Result<void> store_window_state(uint32_t flags);

}  // namespace platform

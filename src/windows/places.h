// Where each suite app's window last was: the place record, its file places.json, measuring a
// window's place and checking that a remembered place still lies on a monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/geometry.h"

namespace obx {

struct Suite;

// x and y: outer position in physical pixels; w and h: inner size in logical pixels.
struct Place {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool maximized = false;

  bool operator==(const Place&) const = default;
};

// App name -> its last place. All windows of one app share one entry.
using PlaceMap = std::map<std::string, Place>;

// What the platform could read of a window; none where a value could not be read.
struct WindowReading {
  struct Position {
    int32_t x = 0;
    int32_t y = 0;
  };
  struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
  };
  std::optional<bool> maximized;
  std::optional<Position> outer_position;  // physical pixels
  std::optional<Size> inner_size;          // physical pixels
  std::optional<double> scale;
};

// The text of places.json. Any fault anywhere gives the empty map.
PlaceMap read_places(std::string_view text);
// A missing or unreadable file gives the empty map.
PlaceMap read_places_file(const std::filesystem::path& file);
// Compact, each entry's keys in the order x, y, w, h, maximized.
std::string write_places(const PlaceMap& places);

// The window's place now, or none when its position or size could not be read.
std::optional<Place> window_place(const WindowReading& metrics);

// How much of a place must lie on a monitor for it to be used again.
inline constexpr platform::Size kReachable{64, 32};

// The place unchanged when it overlaps some monitor (physical pixels) by at least kReachable;
// none otherwise (and for an empty monitor list).
std::optional<Place> place_if_visible(std::optional<Place> place,
                                      const std::vector<platform::Rect>& monitors);

// Stores the place in memory and rewrites places.json when the suite has one. Write failures
// are ignored: memory stays current and the next save tries again.
void save_place(Suite& suite, std::string_view app, const Place& place);

}  // namespace obx

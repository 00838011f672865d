// The pure half of the window-state keeper: its file, merging and the geometry it follows.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/base/json.h"
#include "platform/base/json_strict.h"
#include "platform/webview/window_state.h"

namespace platform {
namespace {

// Two empty optionals count as the same and an empty one never matches a set one; set ones are
// compared field by field.
bool same(const std::optional<Point>& a, const std::optional<Point>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->x == b->x && a->y == b->y);
}

bool same(const std::optional<Size>& a, const std::optional<Size>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->width == b->width && a->height == b->height);
}

// An integer of the file within [low, high]; floats and other types do not count.
std::optional<int32_t> int_field(const Json& entry, const char* key, int64_t low, int64_t high) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  int64_t v = 0;
  // An unsigned number is checked against `high` before it is narrowed, so a huge value cannot
  // wrap to a negative that passes; e.g. a width of 3000000000 is above kMax (2147483647) and is
  // dropped.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(high)) return std::nullopt;
    v = int64_t(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    return std::nullopt;
  }
  // A width of -5 fails `low` = 1 here, and with it the whole size is left unknown.
  if (v < low || v > high) return std::nullopt;
  return int32_t(v);
}

std::optional<bool> bool_field(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// How much of a window must lie on a monitor for the person to reach it.
constexpr Size kReachable{64, 32};

// The int32 bounds are held as int64_t so that the comparisons in int_field are made without
// overflow.
constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

// Width and height are taken only as a pair, and so are x and y; a size must be at least 1 each
// way, while a position may be any int32, negatives included.
WindowState read_entry(const Json& entry) {
  WindowState s;
  auto w = int_field(entry, "width", 1, kMax);
  auto h = int_field(entry, "height", 1, kMax);
  if (w && h) s.size = Size{*w, *h};
  auto x = int_field(entry, "x", kMin, kMax);
  auto y = int_field(entry, "y", kMin, kMax);
  if (x && y) s.position = Point{*x, *y};
  // A flag stays unknown unless the file holds a JSON boolean: 1 or "true" leaves it out.
  s.maximized = bool_field(entry, "maximized");
  s.visible = bool_field(entry, "visible");
  s.decorated = bool_field(entry, "decorated");
  s.fullscreen = bool_field(entry, "fullscreen");
  return s;
}

}  // namespace

bool WindowState::operator==(const WindowState& o) const {
  return same(size, o.size) && same(position, o.position) && maximized == o.maximized &&
         visible == o.visible && decorated == o.decorated && fullscreen == o.fullscreen;
}

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  // The reader the shell's presence test uses too, so that both take the same files.
  auto doc = parse_json_strict(text, {.duplicates = keep_last});
  // Text that fails the strict parse, or whose top level is not an object, gives an empty map.
  if (!doc || !doc->is_object()) return out;
  for (auto& [label, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    // An object entry with no valid part still yields its label, with every part unknown.
    out[label] = read_entry(entry);
  }
  return out;
}

std::string window_states_json(const WindowStates& states) {
  Json doc = Json::object();
  // A part is written only when known, so an unknown part is absent rather than null, under the
  // keys read_entry looks for.
  for (const auto& [label, s] : states) {
    Json e = Json::object();
    if (s.size) {
      e["width"] = s.size->width;
      e["height"] = s.size->height;
    }
    if (s.position) {
      e["x"] = s.position->x;
      e["y"] = s.position->y;
    }
    if (s.maximized) e["maximized"] = *s.maximized;
    if (s.visible) e["visible"] = *s.visible;
    if (s.decorated) e["decorated"] = *s.decorated;
    if (s.fullscreen) e["fullscreen"] = *s.fullscreen;
    doc[label] = std::move(e);
  }
  // -1 writes the text compact on one line; the replace handler swaps invalid UTF-8 in a label for
  // a replacement character instead of throwing.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

WindowState merge_window_state(WindowState base, const WindowState& update, uint32_t flags) {
  auto take = [flags](uint32_t flag, auto& into, const auto& from) {
    // A part is taken only when its flag is set and `update` knows it, so an unknown part never
    // erases a known one; with flags kStateSize alone, base keeps its position even when update
    // has one.
    if ((flags & flag) && from) into = from;
  };
  take(kStateSize, base.size, update.size);
  take(kStatePosition, base.position, update.position);
  take(kStateMaximized, base.maximized, update.maximized);
  take(kStateVisible, base.visible, update.visible);
  take(kStateDecorations, base.decorated, update.decorated);
  take(kStateFullscreen, base.fullscreen, update.fullscreen);
  return base;
}

bool place_on_screen(Point position, std::optional<Size> size, const std::vector<Rect>& monitors) {
  for (const Rect& m : monitors) {
    // Without a size, the corner must fall inside a monitor, half-open and summed in 64 bits: on
    // {0,0,1920,1080}, (1919,10) is on and (1920,10) is off. An empty monitor list gives false.
    if (!size) {
      if (position.x >= m.x && int64_t(position.x) < int64_t(m.x) + m.width && position.y >= m.y &&
          int64_t(position.y) < int64_t(m.y) + m.height)
        return true;
      continue;
    }
    // With a size, the whole rectangle is handed to overlaps_by with kReachable, 64 by 32.
    if (overlaps_by(Rect{position.x, position.y, size->width, size->height}, m, kReachable))
      return true;
  }
  return false;
}

// Current and last are seeded alike, so a zoomed() before any configure leaves the seed as it is.
void NormalGeometry::seed(std::optional<Point> position, std::optional<Size> size) {
  position_ = last_position_ = position;
  size_ = last_size_ = size;
}

void NormalGeometry::configured(Point position, Size size) {
  // A configure repeating the current geometry is ignored, so `last_` keeps the geometry from
  // before the latest real change.
  if (same(position_, position) && same(size_, size)) return;
  last_position_ = position_;
  last_size_ = size_;
  position_ = position;
  size_ = size;
}

void NormalGeometry::zoomed(Point position, Size size) {
  // Only a current geometry equal to the settled zoom shows the last configure was the zoom's own;
  // then it steps back one change. E.g. at 800x600 at (40,30), a configure of 1920x1080 at (0,0)
  // taken early makes last (40,30); zoomed((0,0),1920x1080) restores (40,30) and 800x600.
  if (!same(position_, position) || !same(size_, size)) return;
  position_ = last_position_;
  size_ = last_size_;
}

}  // namespace platform

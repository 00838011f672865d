#include "windows/places.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/base/json.h"
#include "platform/base/json_strict.h"
#include "platform/base/small_file.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

using platform::Json;

bool is_place_key(std::string_view key) {
  return key == "x" || key == "y" || key == "w" || key == "h" || key == "maximized";
}

std::optional<Place> read_place(const Json& v);

// A repeated app name replaces the earlier entry, which must still have been a valid place; a
// repeated field of a place is refused. Keys the reader ignores may repeat, as may anything
// nested inside them.
platform::DuplicateKeys place_duplicates(const platform::JsonPath& path, std::string_view key,
                                         const Json& earlier) {
  if (path.empty() && !read_place(earlier)) return platform::DuplicateKeys::kError;
  if (path.size() == 1 && is_place_key(key)) return platform::DuplicateKeys::kError;
  return platform::DuplicateKeys::kLastWins;
}

// Only integers written without fraction or exponent count, within [lo, hi].
template <class T>
std::optional<T> read_integer(const Json& v) {
  constexpr int64_t lo = std::numeric_limits<T>::min();
  constexpr int64_t hi = std::numeric_limits<T>::max();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return static_cast<T>(i);
  }
  return std::nullopt;
}

std::optional<Place> place_from_fields(const Json& x, const Json& y, const Json& w, const Json& h,
                                       const Json& maximized) {
  auto px = read_integer<int32_t>(x);
  auto py = read_integer<int32_t>(y);
  auto pw = read_integer<uint32_t>(w);
  auto ph = read_integer<uint32_t>(h);
  if (!px || !py || !pw || !ph || !maximized.is_boolean()) return std::nullopt;
  return Place{*px, *py, *pw, *ph, maximized.get<bool>()};
}

std::optional<Place> read_place(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    return place_from_fields(v[0], v[1], v[2], v[3], v[4]);
  }
  if (v.is_object()) {
    for (const char* key : {"x", "y", "w", "h", "maximized"}) {
      if (!v.contains(key)) return std::nullopt;
    }
    return place_from_fields(v["x"], v["y"], v["w"], v["h"], v["maximized"]);
  }
  return std::nullopt;
}

// A size in logical pixels from a physical one: clamped to the u32 range and truncated toward
// zero. NaN (0 / 0) gives 0.
uint32_t to_logical(uint32_t physical, double scale) {
  double v = static_cast<double>(physical) / scale;
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

PlaceMap read_places(std::string_view text) {
  platform::StrictJsonOptions options;
  options.duplicates = place_duplicates;
  options.mark_unreadable_strings = true;
  auto json = platform::parse_json_strict(text, options);
  if (!json || !json->is_object()) return {};
  PlaceMap places;
  for (const auto& [app, value] : json->items()) {
    auto place = read_place(value);
    if (!place) return {};
    places[app] = *place;
  }
  return places;
}

PlaceMap read_places_file(const std::filesystem::path& file) {
  auto text = platform::read_small_file(file);
  if (!text) return {};
  return read_places(*text);
}

std::string write_places(const PlaceMap& places) {
  Json out = Json::object();
  for (const auto& [app, p] : places) {
    out[app] = Json{{"x", p.x}, {"y", p.y}, {"w", p.w}, {"h", p.h}, {"maximized", p.maximized}};
  }
  // App names come from page arguments and are valid UTF-8; replacing keeps a stray byte from
  // throwing inside a window event.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Place> window_place(const WindowReading& m) {
  bool maximized = m.maximized.value_or(false);
  if (!m.outer_position || !m.inner_size) return std::nullopt;
  double s = m.scale.value_or(1.0);
  return Place{m.outer_position->x, m.outer_position->y, to_logical(m.inner_size->width, s),
               to_logical(m.inner_size->height, s), maximized};
}

std::optional<Place> place_if_visible(std::optional<Place> place,
                                      const std::vector<platform::Rect>& monitors) {
  if (!place) return std::nullopt;
  for (const platform::Rect& m : monitors) {
    if (platform::overlaps_by(place->x, place->y, place->w, place->h, m, kReachable)) return place;
  }
  return std::nullopt;
}

void save_place(Suite& suite, std::string_view app, const Place& place) {
  // The file is written under the lock so that two saves never interleave.
  std::lock_guard lock(suite.places_lock);
  suite.places[std::string(app)] = place;
  if (!suite.places_file) return;
  std::error_code ec;
  std::filesystem::create_directories(suite.places_file->parent_path(), ec);
  // A new file renamed over the old one: a full disk or a kill mid-write keeps every place.
  (void)platform::write_small_file(*suite.places_file, write_places(suite.places));
}

}  // namespace obx

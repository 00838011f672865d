#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "windows/places.h"

namespace obx {
namespace {

WindowReading metrics(std::optional<bool> maximized, int32_t x, int32_t y, uint32_t pw, uint32_t ph,
                      std::optional<double> scale) {
  WindowReading m;
  m.maximized = maximized;
  m.outer_position = WindowReading::Position{x, y};
  m.inner_size = WindowReading::Size{pw, ph};
  m.scale = scale;
  return m;
}

TEST(WindowPlace, ScalesTheInnerSizeOnly) {
  struct Case {
    const char* name;
    WindowReading given;
    Place expected;
  };
  const Case cases[] = {
      {"scale 2", metrics(false, 100, 50, 2560, 1600, 2.0), {100, 50, 1280, 800, false}},
      {"no scale means 1",
       metrics(false, 100, 50, 2560, 1600, std::nullopt),
       {100, 50, 2560, 1600, false}},
      {"maximized kept", metrics(true, 0, 0, 1920, 1080, 1.0), {0, 0, 1920, 1080, true}},
      {"maximized unknown", metrics(std::nullopt, 0, 0, 10, 10, 1.0), {0, 0, 10, 10, false}},
      {"negative position",
       metrics(false, -1920, -40, 800, 600, 1.0),
       {-1920, -40, 800, 600, false}},
      {"truncated toward zero", metrics(false, 0, 0, 1281, 1599, 2.0), {0, 0, 640, 799, false}},
      {"fractional scale", metrics(false, 0, 0, 1000, 999, 1.5), {0, 0, 666, 666, false}},
      {"clamped high",
       metrics(false, 0, 0, 4294967295u, 3000000000u, 0.5),
       {0, 0, 4294967295u, 4294967295u, false}},
      {"clamped low", metrics(false, 0, 0, 800, 600, -1.0), {0, 0, 0, 0, false}},
      {"zero scale", metrics(false, 0, 0, 800, 0, 0.0), {0, 0, 4294967295u, 0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_place(c.given), c.expected) << c.name;
  }
}

TEST(WindowPlace, NeedsPositionAndSize) {
  WindowReading no_position = metrics(true, 1, 2, 3, 4, 1.0);
  no_position.outer_position.reset();
  EXPECT_EQ(window_place(no_position), std::nullopt);

  WindowReading no_size = metrics(true, 1, 2, 3, 4, 1.0);
  no_size.inner_size.reset();
  EXPECT_EQ(window_place(no_size), std::nullopt);
}

TEST(PlaceIfVisible, KeepsPlacesThatOverlapAMonitorEnough) {
  const std::vector<platform::Rect> primary = {{0, 0, 1920, 1080}};
  const std::vector<platform::Rect> left_and_primary = {{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    Place place;
    std::vector<platform::Rect> monitors;
    bool kept;
  };
  const Case cases[] = {
      {"inside", {100, 100, 800, 600, false}, primary, true},
      {"far right", {5000, 0, 800, 600, false}, primary, false},
      {"60 across at the right edge", {1860, 0, 800, 600, false}, primary, false},
      {"63 across at the right edge", {1857, 0, 800, 600, false}, primary, false},
      {"64 across at the right edge", {1856, 0, 800, 600, false}, primary, true},
      {"64 across at the left edge", {-736, 0, 800, 600, false}, primary, true},
      {"63 across at the left edge", {-737, 0, 800, 600, false}, primary, false},
      {"31 down from above", {0, -569, 800, 600, false}, primary, false},
      {"32 down from above", {0, -568, 800, 600, false}, primary, true},
      {"31 down at the bottom", {0, 1049, 800, 600, false}, primary, false},
      {"32 down at the bottom", {0, 1048, 800, 600, false}, primary, true},
      {"corner with both just enough", {1856, 1048, 800, 600, false}, primary, true},
      {"left screen", {-1000, 100, 800, 600, false}, left_and_primary, true},
      {"left screen missing", {-1000, 100, 800, 600, false}, primary, false},
      {"second monitor keeps it", {100, 100, 800, 600, false}, left_and_primary, true},
      {"no monitors", {100, 100, 800, 600, false}, {}, false},
      // w and h are logical pixels and enter unconverted, as stored.
      {"wider than the monitor", {-100, -100, 4000, 3000, true}, primary, true},
      {"zero size", {100, 100, 0, 0, false}, primary, false},
      // Near the end of the 32-bit range x + w must not wrap into an overlap.
      {"x near the limit", {2147483000, 0, 800, 600, false}, primary, false},
      {"y near the limit", {0, 2147483600, 800, 600, false}, primary, false},
  };
  for (const Case& c : cases) {
    std::optional<Place> got = place_if_visible(c.place, c.monitors);
    if (c.kept) {
      EXPECT_EQ(got, c.place) << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
}

TEST(PlaceIfVisible, NoPlaceStaysNone) {
  EXPECT_EQ(place_if_visible(std::nullopt, {{0, 0, 1920, 1080}}), std::nullopt);
}

}  // namespace
}  // namespace obx

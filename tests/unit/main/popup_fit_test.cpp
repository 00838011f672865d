/*
 * Drives fit_popup with one table of frames, monitor lists and fallback areas, each with the
 * expected result: no value when the popup may stay where it is, or the rectangle it is moved to.
 */
#include "main/popup_fit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace obx {
namespace {

using platform::Rect;

constexpr Rect kLeft{-1920, 0, 1920, 1080};
constexpr Rect kMain{0, 0, 2560, 1440};
// Frames near these limits have right or bottom edges beyond the 32-bit range, and must still be
// judged as lying on no monitor.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

struct Case {
  std::string what;
  Rect frame;
  std::vector<Rect> monitors;
  std::optional<Rect> fallback;
  std::optional<Rect> fitted;
};

TEST(FitPopup, KeepsVisiblePopupsAndCentresLostOnes) {
  // A frame is kept when it overlaps some monitor by at least 64 columns and 32 rows: x 2496 with
  // width 400 on a 2560-wide monitor leaves 64, x 2497 only 63. Otherwise it is centred in the
  // fallback with halves rounded down, (2560 - 400) / 2 = 1080 and (1921 - 100) / 2 = 910; a side
  // larger than the fallback is cut to the fallback's size, and with no fallback nothing is
  // returned.
  const Case cases[] = {
      {"inside a monitor", {100, 100, 800, 600}, {kMain}, kMain, std::nullopt},
      {"on the left monitor", {-1000, 50, 400, 300}, {kLeft, kMain}, kMain, std::nullopt},
      {"64 x 32 over the right edge", {2496, 0, 400, 300}, {kMain}, kMain, std::nullopt},
      {"64 x 32 over the top-left corner", {-336, -268, 400, 300}, {kMain}, kMain, std::nullopt},
      {"63 across", {2497, 0, 400, 300}, {kMain}, kMain, Rect{1080, 570, 400, 300}},
      {"31 down", {0, 1409, 400, 300}, {kMain}, kMain, Rect{1080, 570, 400, 300}},
      {"64 across on the left monitor", {-2256, 0, 400, 300}, {kLeft}, kMain, std::nullopt},
      {"63 across on the left monitor",
       {-2257, 0, 400, 300},
       {kLeft},
       kMain,
       Rect{1080, 570, 400, 300}},
      {"on no monitor", {5000, 5000, 400, 300}, {kMain}, kMain, Rect{1080, 570, 400, 300}},
      {"no monitor list", {100, 100, 400, 300}, {}, kMain, Rect{1080, 570, 400, 300}},
      {"larger than the fallback", {9000, 0, 4000, 3000}, {kMain}, kMain, Rect{0, 0, 2560, 1440}},
      {"wider only", {9000, 0, 3000, 100}, {kMain}, kMain, Rect{0, 670, 2560, 100}},
      {"halves rounded down",
       {9000, 0, 100, 100},
       {},
       Rect{0, 0, 1921, 1081},
       Rect{910, 490, 100, 100}},
      {"fallback left of the primary",
       {9000, 0, 101, 101},
       {},
       Rect{-1921, -1081, 1920, 1080},
       Rect{-1012, -592, 101, 101}},
      {"nothing to fall back on", {5000, 5000, 400, 300}, {kMain}, std::nullopt, std::nullopt},
      {"edges of the 32-bit range",
       {kMax - 10, kMax - 10, 1000, 1000},
       {kMain},
       kMain,
       Rect{780, 220, 1000, 1000}},
      {"far negative", {kMin, kMin, 1000, 1000}, {kMain}, kMain, Rect{780, 220, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fitted = fit_popup(c.frame, c.monitors, c.fallback);
    // ASSERT, so an expected rectangle is never dereferenced when none was expected.
    ASSERT_EQ(fitted.has_value(), c.fitted.has_value());
    if (fitted) {
      EXPECT_EQ(fitted->x, c.fitted->x);
      EXPECT_EQ(fitted->y, c.fitted->y);
      EXPECT_EQ(fitted->width, c.fitted->width);
      EXPECT_EQ(fitted->height, c.fitted->height);
    }
  }
}

}  // namespace
}  // namespace obx

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/window_state.h"

namespace platform {
namespace {

WindowState full(int32_t w, int32_t h, int32_t x, int32_t y, bool maximized) {
  WindowState s;
  s.size = Size{w, h};
  s.position = Point{x, y};
  s.maximized = maximized;
  s.visible = true;
  s.decorated = true;
  s.fullscreen = false;
  return s;
}

TEST(ParseWindowStates, ReadsEntriesAndSkipsBadParts) {
  WindowState size_only;
  size_only.size = Size{800, 600};
  WindowState flags_only;
  flags_only.maximized = true;
  flags_only.fullscreen = false;
  WindowState nothing;
  struct Case {
    const char* name;
    std::string text;
    WindowStates expected;
  };
  const Case cases[] = {
      {"full entry",
       R"({"main":{"width":1440,"height":900,"x":40,"y":30,"maximized":false,)"
       R"("visible":true,"decorated":true,"fullscreen":false}})",
       {{"main", full(1440, 900, 40, 30, false)}}},
      {"keys in any order, others ignored",
       R"({"main":{"fullscreen":false,"z":[1],"decorated":true,"visible":true,)"
       R"("maximized":true,"y":-30,"x":-40,"height":900,"width":1440}})",
       {{"main", full(1440, 900, -40, -30, true)}}},
      {"size without position", R"({"a":{"width":800,"height":600}})", {{"a", size_only}}},
      {"half a position is none", R"({"a":{"width":800,"height":600,"x":5}})", {{"a", size_only}}},
      {"half a size is none",
       R"({"a":{"width":800,"maximized":true,"fullscreen":false}})",
       {{"a", flags_only}}},
      {"wrong types skipped",
       R"({"a":{"width":"800","height":600,"x":1.5,"y":2,"maximized":1,"visible":null,)"
       R"("decorated":"yes","fullscreen":[]}})",
       {{"a", nothing}}},
      {"a size must be positive", R"({"a":{"width":0,"height":600}})", {{"a", nothing}}},
      {"negative size", R"({"a":{"width":-800,"height":600}})", {{"a", nothing}}},
      {"out of 32-bit range",
       R"({"a":{"width":800,"height":600,"x":2147483648,"y":0}})",
       {{"a", size_only}}},
      {"huge unsigned", R"({"a":{"width":18446744073709551615,"height":600}})", {{"a", nothing}}},
      {"limits of 32 bits",
       R"({"a":{"width":2147483647,"height":1,"x":-2147483648,"y":2147483647}})",
       {{"a",
         [] {
           WindowState s;
           s.size = Size{2147483647, 1};
           s.position = Point{-2147483648, 2147483647};
           return s;
         }()}}},
      {"entry that is not an object", R"({"main":null,"b":[1,2],"c":{}})", {{"c", nothing}}},
      {"several labels",
       R"({"main":{"width":10,"height":20},"app-x-1":{"maximized":true,"fullscreen":false}})",
       {{"main",
         [] {
           WindowState s;
           s.size = Size{10, 20};
           return s;
         }()},
        {"app-x-1", flags_only}}},
      {"empty object", "{}", {}},
      {"array", R"([{"width":10,"height":20}])", {}},
      {"null", "null", {}},
      {"not JSON", "{\"main\":", {}},
      {"trailing text", R"({"main":{}} x)", {}},
      {"text after a NUL", std::string("{\"main\":{}}\0 x", 13), {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"main\":{}}", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_window_states(c.text), c.expected) << c.name;
  }
}

TEST(WindowStatesJson, WritesCompactRecordsThatReadBack) {
  WindowStates states{{"main", full(1440, 900, -40, 30, true)}};
  EXPECT_EQ(window_states_json(states),
            R"({"main":{"width":1440,"height":900,"x":-40,"y":30,"maximized":true,)"
            R"("visible":true,"decorated":true,"fullscreen":false}})");

  WindowState partial;
  partial.position = Point{1, 2};
  partial.visible = false;
  WindowStates several{{"main", full(1, 2, 3, 4, false)}, {"other", partial}, {"empty", {}}};
  std::string text = window_states_json(several);
  EXPECT_EQ(parse_window_states(text), several) << text;
  EXPECT_EQ(window_states_json({}), "{}");
}

TEST(MergeWindowState, TakesOnlyFlaggedKnownParts) {
  WindowState base = full(800, 600, 10, 20, false);
  WindowState update = full(1024, 768, 50, 60, true);
  update.visible = false;
  update.decorated = false;
  update.fullscreen = true;
  WindowState unknown;  // knows nothing: nothing changes

  struct Case {
    const char* name;
    uint32_t flags;
    const WindowState& from;
    WindowState expected;
  };
  WindowState size_pos = base;
  size_pos.size = update.size;
  size_pos.position = update.position;
  WindowState flags_only = base;
  flags_only.maximized = true;
  flags_only.visible = false;
  flags_only.decorated = false;
  flags_only.fullscreen = true;
  const Case cases[] = {
      {"all", kAllStateFlags, update, update},
      {"none", 0, update, base},
      {"size and position", kStateSize | kStatePosition, update, size_pos},
      {"the four flags", kStateMaximized | kStateVisible | kStateDecorations | kStateFullscreen,
       update, flags_only},
      {"unknown parts keep the base", kAllStateFlags, unknown, base},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_window_state(base, c.from, c.flags), c.expected) << c.name;
  }
}

TEST(PlaceOnScreen, NeedsAReachablePartOnSomeMonitor) {
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* name;
    Point position;
    std::optional<Size> size;
    bool expected;
  };
  const Case cases[] = {
      {"inside the first", {100, 100}, Size{800, 600}, true},
      {"on the second", {2000, 100}, Size{800, 600}, true},
      {"across both", {1500, 100}, Size{800, 600}, true},
      {"partly off the left edge", {-700, 100}, Size{800, 600}, true},
      {"too little left on screen", {-770, 100}, Size{800, 600}, false},
      {"right of every monitor", {3200, 100}, Size{800, 600}, false},
      {"below the second's bottom", {2000, 1024}, Size{800, 600}, false},
      {"below the first only", {100, 1080}, Size{800, 600}, false},
      {"no size, corner on screen", {1919, 1079}, std::nullopt, true},
      {"no size, corner off screen", {-1, 0}, std::nullopt, false},
      {"far away", {-2147483647, -2147483647}, Size{2147483647, 2147483647}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_on_screen(c.position, c.size, two), c.expected) << c.name;
  }
  EXPECT_FALSE(place_on_screen({0, 0}, Size{10, 10}, {}));
}

struct GeometryStep {
  enum Kind { kConfigure, kZoom } kind;
  Point position;
  Size size;
};

struct GeometryCase {
  const char* name;
  std::vector<GeometryStep> steps;
  Point position;
  Size size;
};

TEST(NormalGeometry, KeepsTheUnzoomedGeometry) {
  using S = GeometryStep;
  const Point p0{10, 20}, p1{300, 200}, max_p{0, 0};
  const Size s0{800, 600}, s1{1024, 700}, max_s{1920, 1050};
  const GeometryCase cases[] = {
      {"only the seed", {}, p0, s0},
      {"a move", {{S::kConfigure, p1, s0}}, p1, s0},
      {"the maximize's configure before its state is taken back",
       {{S::kConfigure, p1, s1}, {S::kConfigure, max_p, max_s}, {S::kZoom, max_p, max_s}},
       p1,
       s1},
      {"repeated configures of the maximize are taken back too",
       {{S::kConfigure, p1, s1},
        {S::kConfigure, max_p, max_s},
        {S::kConfigure, max_p, max_s},
        {S::kZoom, max_p, max_s}},
       p1,
       s1},
      {"a zoom whose configure came after its state keeps the geometry",
       {{S::kConfigure, p1, s1}, {S::kZoom, max_p, max_s}},
       p1,
       s1},
      {"a last configure equal to the settled zoom is taken back",
       {{S::kConfigure, p1, s1}, {S::kZoom, p1, s1}},
       p0,
       s0},
      {"a zoom to other geometry changes nothing", {{S::kZoom, max_p, max_s}}, p0, s0},
      {"after unmaximize the restored geometry counts",
       {{S::kConfigure, max_p, max_s}, {S::kZoom, max_p, max_s}, {S::kConfigure, p1, s1}},
       p1,
       s1},
  };
  for (const GeometryCase& c : cases) {
    NormalGeometry g;
    g.seed(p0, s0);
    for (const GeometryStep& step : c.steps) {
      if (step.kind == S::kConfigure)
        g.configured(step.position, step.size);
      else
        g.zoomed(step.position, step.size);
    }
    ASSERT_TRUE(g.position() && g.size()) << c.name;
    EXPECT_EQ(g.position()->x, c.position.x) << c.name;
    EXPECT_EQ(g.position()->y, c.position.y) << c.name;
    EXPECT_EQ(g.size()->width, c.size.width) << c.name;
    EXPECT_EQ(g.size()->height, c.size.height) << c.name;
  }
}

TEST(NormalGeometry, UnknownSeedStaysUnknownUntilConfigured) {
  NormalGeometry g;
  g.seed(std::nullopt, Size{1440, 900});
  EXPECT_FALSE(g.position());
  g.zoomed({0, 0}, {1920, 1050});
  EXPECT_FALSE(g.position());
  ASSERT_TRUE(g.size());
  EXPECT_EQ(g.size()->width, 1440);
  g.configured({5, 6}, {700, 500});
  ASSERT_TRUE(g.position());
  EXPECT_EQ(g.position()->x, 5);
}

}  // namespace
}  // namespace platform

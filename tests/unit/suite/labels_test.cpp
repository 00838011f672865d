#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "windows/suite_state.h"

namespace obx {
namespace {

TEST(LabelApp, TellsTheAppOfEachLabel) {
  struct Case {
    std::string label;
    std::optional<std::string> app;
  };
  const Case cases[] = {
      {"main", "vantrel"},
      {"app-tamsic-3", "tamsic"},
      {"app-a-b-12", "a-b"},
      {"app--5", ""},
      {"app-x--5", "x-"},
      {"app-x-007", "x"},
      {"app-x-0", "x"},
      {"app-x-4294967295", "x"},
      {"app-\xC3\xA9t\xC3\xA9-1", "\xC3\xA9t\xC3\xA9"},
      // Not a label of the hub or of an app window.
      {"account", std::nullopt},
      {"popup-2", std::nullopt},
      {"Main", std::nullopt},
      {"main ", std::nullopt},
      {"", std::nullopt},
      {"apps-x-1", std::nullopt},
      {"App-x-1", std::nullopt},
      // The number after the last '-' must be a u32 in plain decimal digits.
      {"app-tamsic", std::nullopt},
      {"app-tamsic-x", std::nullopt},
      {"app-tamsic-", std::nullopt},
      {"app-x-4294967296", std::nullopt},
      {"app-x-99999999999999999999", std::nullopt},
      {"app-x-+5", std::nullopt},
      {"app-x- 5", std::nullopt},
      {"app-x-5 ", std::nullopt},
      {"app-x-0x5", std::nullopt},
      {"app-x-5a", std::nullopt},
      {"app-x-\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"app-5", std::nullopt},
      {"app-", std::nullopt},
      {"app--", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_app(c.label), c.app) << c.label;
  }
}

std::vector<std::string> ids(const std::vector<WindowEntry>& entries) {
  std::vector<std::string> out;
  for (const WindowEntry& e : entries) out.push_back(e.id);
  return out;
}

TEST(OrderWindowList, PutsTheHubFirstAndTheRestInByteOrder) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"app-b-1", "app-a-10", "main", "app-a-2"}, {"main", "app-a-10", "app-a-2", "app-b-1"}},
      {{"app-a-2", "app-a-10", "app-b-1", "main"}, {"main", "app-a-10", "app-a-2", "app-b-1"}},
      // A label that is the beginning of another comes first.
      {{"app-a-10", "app-a-1"}, {"app-a-1", "app-a-10"}},
      // Bytes, not letters: upper case before lower case, UTF-8 after ASCII.
      {{"app-a-1", "app-B-1"}, {"app-B-1", "app-a-1"}},
      {{"app-\xC3\xA9-1", "app-z-1", "main"}, {"main", "app-z-1", "app-\xC3\xA9-1"}},
      // Labels sorting before "main" still come after it.
      {{"app-x-1", "aaa", "main"}, {"main", "aaa", "app-x-1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<WindowEntry> entries;
    for (const std::string& id : c.given) entries.push_back({id, "", "", false});
    order_window_list(entries);
    EXPECT_EQ(ids(entries), c.expected);
  }
}

TEST(OrderWindowList, KeepsEachEntryWhole) {
  std::vector<WindowEntry> entries = {{"app-b-1", "b", "B", true},
                                      {"main", "vantrel", "Hub", false}};
  order_window_list(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].app, "vantrel");
  EXPECT_EQ(entries[0].title, "Hub");
  EXPECT_FALSE(entries[0].focused);
  EXPECT_EQ(entries[1].app, "b");
  EXPECT_EQ(entries[1].title, "B");
  EXPECT_TRUE(entries[1].focused);
}

TEST(WindowListJson, WritesKeysInOrder) {
  EXPECT_EQ(window_list_json({}).dump(), "[]");
  std::vector<WindowEntry> entries = {{"main", "vantrel", "Hub \"1\"", false},
                                      {"app-tamsic-1", "tamsic", "", true}};
  EXPECT_EQ(window_list_json(entries).dump(),
            R"([{"id":"main","app":"vantrel","title":"Hub \"1\"","focused":false},)"
            R"({"id":"app-tamsic-1","app":"tamsic","title":"","focused":true}])");
}

}  // namespace
}  // namespace obx

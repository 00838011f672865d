#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webview/dialogs.h"

namespace platform {
namespace {

TEST(FilterPatterns, StripsLeadingDotsAndSkipsEmptyExtensions) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain and dotted",
       {"png", ".png", "..jpg", "", ".", "webp"},
       {"*.png", "*.png", "*.jpg", "*.webp"}},
      {"only dots and empties", {"", ".", "..."}, {}},
      {"none", {}, {}},
      {"inner dots stay", {"tar.gz", ".tar.gz"}, {"*.tar.gz", "*.tar.gz"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_patterns(FileFilter{"Images", c.extensions}), c.expected) << c.name;
  }
}

TEST(DefaultDialogTitle, IsTheToolkitsUsualTitle) {
  EXPECT_EQ(default_dialog_title(PickKind::kOpenFile), "Open File");
  EXPECT_EQ(default_dialog_title(PickKind::kOpenFiles), "Open File");
  EXPECT_EQ(default_dialog_title(PickKind::kSaveFile), "Save File");
  EXPECT_EQ(default_dialog_title(PickKind::kFolder), "Select Folder");
}

}  // namespace
}  // namespace platform

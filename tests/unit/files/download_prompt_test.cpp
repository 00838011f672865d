#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/download_prompt.h"

namespace obx {
namespace {

TEST(DownloadDialog, ProposesTheDestinationsNameAndFolder) {
  struct Case {
    const char* destination;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/home/p/Downloads/plan.pdf", "/home/p/Downloads", "plan.pdf"},
      {"plan.pdf", std::nullopt, "plan.pdf"},
      {"/plan.pdf", "/", "plan.pdf"},
      {"/home/p/Downloads/", "/home/p", "Downloads"},
      {"rel/plan.pdf", "rel", "plan.pdf"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::FileDialog d = download_dialog(c.destination);
    EXPECT_EQ(d.kind, platform::PickKind::kSaveFile) << c.destination;
    EXPECT_EQ(d.title, "Save") << c.destination;
    EXPECT_EQ(d.folder, c.folder) << c.destination;
    EXPECT_EQ(d.file_name, c.name) << c.destination;
    EXPECT_TRUE(d.filters.empty()) << c.destination;
    EXPECT_FALSE(d.parent) << c.destination;
  }
}

}  // namespace
}  // namespace obx

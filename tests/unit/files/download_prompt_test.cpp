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

TEST(SiteDownloadName, IsTheDecodedLastSegmentOfThePath) {
  struct Case {
    const char* uri;
    const char* name;
  };
  const Case cases[] = {
      {"ombrix://localhost/export.bin", "export.bin"},
      {"ombrix://localhost/data/t%C3%A4ble.dat?v=2#top",
       "t\xC3\xA4"
       "ble.dat"},
      {"ombrix://localhost/apps/", "index.html"},
      {"ombrix://localhost", "index.html"},
      // An escaped slash would make the name a path: the segment stays as it is.
      {"ombrix://localhost/a%2Fb.txt", "a%2Fb.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(site_download_name(c.uri), c.name) << c.uri;
}

}  // namespace
}  // namespace obx

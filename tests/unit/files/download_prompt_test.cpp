/*
 * Checks the download helpers: the save dialog proposed for a destination path, the file name
 * taken from a site URI, and a save that replaces the chosen file whole or not at all. The first
 * two tests run case tables. The save test lowers the process file size limit to force a mid-write
 * failure, then saves again without the limit.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "files/download_prompt.h"
#include "temp_dir.h"

namespace obx {
namespace {

TEST(DownloadDialog, ProposesTheDestinationsNameAndFolder) {
  struct Case {
    const char* destination;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  };
  // The folder and name come from the last real component, so a trailing slash does not count:
  // "/home/p/Downloads/" proposes folder "/home/p" and name "Downloads". A bare name has no
  // folder, and "/" or "" gives neither.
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
  // The query and fragment are dropped before the last segment is decoded, and an empty last
  // segment falls back to index.html. An escape that would give a slash or a NUL leaves the whole
  // segment as it is, while a percent sign that starts no valid escape stays literal.
  const Case cases[] = {
      {"ombrix://localhost/export.bin", "export.bin"},
      {"ombrix://localhost/data/t%C3%A4ble.dat?v=2#top",
       "t\xC3\xA4"
       "ble.dat"},
      {"ombrix://localhost/apps/", "index.html"},
      {"ombrix://localhost", "index.html"},
      // An escaped slash would make the name a path: the segment stays as it is.
      {"ombrix://localhost/a%2Fb.txt", "a%2Fb.txt"},
      {"ombrix://localhost/a%00b.txt", "a%00b.txt"},
      {"ombrix://localhost/100%25.txt", "100%.txt"},
      {"ombrix://localhost/50%.txt", "50%.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(site_download_name(c.uri), c.name) << c.uri;
}

// A disk that fills up mid-save (here the file size limit) must not cost the file being
// replaced; a save that goes through keeps that file's permissions.
TEST(SaveSiteFile, ReplacesThePickedFileWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string target = dir.str("report.bin");
  testing::write_text(target, "old bytes");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string bytes(64 * 1024, 'n');

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  // SIGXFSZ is ignored so that going past the 4096-byte limit makes the write return an error
  // instead of ending the test process; the 64 KiB body is sure to cross the limit.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto full = save_site_file(target, bytes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // Limit and handler are restored before the first assertion, so an early return from a failed
  // ASSERT cannot leave them in force for later tests.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "File too large (os error 27)");
  EXPECT_EQ(testing::read_text(target), "old bytes");
  // Only the target is left in the folder, so the failed save also removed whatever it had written
  // beside the target.
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"report.bin"});

  // The same save without the limit must now go through and keep the 0600 mode set above.
  ASSERT_TRUE(save_site_file(target, bytes));
  EXPECT_EQ(testing::read_text(target), bytes);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"report.bin"});
}

}  // namespace
}  // namespace obx

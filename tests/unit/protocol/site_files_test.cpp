#include "protocol/site_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/site_fixture.h"

namespace obx {
namespace {

class SiteFileForPath : public ::testing::Test {
 protected:
  SiteFileForPath() {
    site_.write("index.html", "home");
    site_.write("apps/index.html", "apps");
    site_.write("a/b", "ab");
    site_.write("A.txt", "A");
    site_.write("\xC3\xA9.txt", "e-acute");
    site_.write("%41", "percent");
    site_.write("a+b.txt", "plus");
    site_.write("C:/x", "drive");
    site_.write("a\\b", "backslash");
    site_.write("\xFF", "not utf-8");
    site_.write("...", "dots");
    site_.write(".hidden", "hidden");
    site_.write(".shell/other.html", "other");
    site_.mkdir("emptydir");
    site_.fifo("fifo");
    site_.write("secret", "secret", true);
    site_.write("outside/file.txt", "outside", true);
    site_.write("outside/dir/index.html", "outside dir", true);
    site_.symlink("../outside/file.txt", "outlink.txt");
    site_.symlink("../outside/dir", "dirlink");
    site_.symlink("../nowhere", "dangling");
  }

  testing::TempSite site_;
};

TEST_F(SiteFileForPath, MapsRequestPathsToFilesUnderTheRoot) {
  struct Case {
    std::string request;
    std::optional<std::string> file;  // relative to the root
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"//index.html", "index.html"},
      {"/apps/", "apps/index.html"},
      {"/apps", "apps/index.html"},
      {"/apps/.", "apps/index.html"},
      {"/a/./b", "a/b"},
      {"/a//b", "a/b"},
      {"/a%2Fb", "a/b"},
      {"/a%2fb", "a/b"},
      {"/%41.txt", "A.txt"},
      {"/%C3%A9.txt", "\xC3\xA9.txt"},
      {"/\xC3\xA9.txt", "\xC3\xA9.txt"},
      {"/%2541", "%41"},
      {"/a+b.txt", "a+b.txt"},
      {"/...", "..."},
      {"/.hidden", ".hidden"},
      {"/.shell/other.html", ".shell/other.html"},
      {"/outlink.txt", "outlink.txt"},
      {"/dirlink", "dirlink/index.html"},
      {"/dirlink/", "dirlink/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto file = site_file_for_path(site_.root(), c.request);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, site_.root() / *c.file);
  }
}

TEST_F(SiteFileForPath, RefusesPathsThatLeaveOrBendTheRules) {
  const char* cases[] = {
      "/../secret",
      "/a/../b",
      "/a/..",
      "/..",
      "/%2e%2e/secret",
      "/%2E%2E/secret",
      "/./index.html",
      "/%2e/index.html",
      "/C:/x",
      "/C%3A/x",
      "/a\\b",
      "/a%5Cb",
      "/a%00b",
      "/index.html%00",
      "/%FF",
      "/%C3",
      "/%ED%A0%80",
      "/%4",
      "/%",
      "/index.html%",
      "/%zz",
      "/%+1",
      "/% 1",
      "/%-1",
      "/missing.html",
      "/emptydir",
      "/emptydir/",
      "/fifo",
      "/dangling",
      "/a/b/",
      "/index.html?x=1",
  };
  for (const char* c : cases) {
    auto file = site_file_for_path(site_.root(), c);
    EXPECT_FALSE(file) << c << " gave " << file.value_or("");
  }
}

TEST(ContentTypeFor, FollowsTheExtensionTable) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"app.cjs", "text/javascript; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"index.htm", "text/html; charset=utf-8"},
      {"site.css", "text/css; charset=utf-8"},
      {"data.json", "application/json; charset=utf-8"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"core.wasm", "application/wasm"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff", "font/woff"},
      {"font.woff2", "font/woff2"},
      {"font.ttf", "font/ttf"},
      {"font.otf", "font/otf"},
      {"feed.xml", "application/xml"},
      {"schema.xsd", "application/xml"},
      {"doc.pdf", "application/pdf"},
      {"pack.zip", "application/zip"},
      {"a.bcmap", "application/octet-stream"},
      {"a.pfb", "application/octet-stream"},
      {"a.icc", "application/octet-stream"},
      {"a.exe", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"APP.JS", "text/javascript; charset=utf-8"},
      {"Index.HtMl", "text/html; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"bundle.min.js", "text/javascript; charset=utf-8"},
      {".hidden", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {".hidden.js", "text/javascript; charset=utf-8"},
      {"name.", "application/octet-stream"},
      {"a.j\xC5\x9B", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_type_for(std::filesystem::path("/site/lib") / c.name), c.type) << c.name;
  }
  // Only the last name counts, not a dot in a folder's name.
  EXPECT_EQ(content_type_for("/site/v1.js/readme"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/LIB/APP.MJS"), "text/javascript; charset=utf-8");
}

TEST(AppUrl, ResolvesAgainstTheSiteBase) {
  struct Case {
    std::string relative;
    std::string url;
  };
  const Case cases[] = {
      {"index.html", "ombrix://localhost/index.html"},
      {".shell/account.html", "ombrix://localhost/.shell/account.html"},
      {"apps/tamsic/index.html?doc=4", "ombrix://localhost/apps/tamsic/index.html?doc=4"},
      {"apps/tamsic/index.html", "ombrix://localhost/apps/tamsic/index.html"},
      {"apps/my app/index.html?q=a b", "ombrix://localhost/apps/my%20app/index.html?q=a%20b"},
      {"", "ombrix://localhost/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_url(c.relative), c.url) << c.relative;
  }
}

TEST(AppUrlDeathTest, EndsTheProgramWhenTheUrlCannotBeMade) {
  EXPECT_DEATH(app_url("http://"), "start url");
}

}  // namespace
}  // namespace obx

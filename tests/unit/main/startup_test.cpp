/*
 * Checks three startup helpers: shell_json_path, site_root and opens_maximized, using scratch
 * folders under the system temp directory for the two that read the file system.
 */
#include "main/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Named from the process id and a per-process counter, so folders from one run never clash; an old
// folder with the same name is cleared first.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("obx-startup-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static inline int counter = 0;
};

TEST(ShellJsonPath, LiesInTheRootsParent) {
  struct Case {
    const char* root;
    const char* expected;
  };
  // The file sits beside the root, in its parent after trailing separators are dropped; a root
  // with no parent, "/" or empty, gives an empty path, and a one-part relative root gives a bare
  // file name.
  const Case cases[] = {
      {"/srv/site", "/srv/shell.json"},
      {"/srv/site/", "/srv/shell.json"},
      {"/srv/site//", "/srv/shell.json"},
      {"/site", "/shell.json"},
      {"/", ""},
      {"", ""},
      {"app", "shell.json"},
      {"a/b", "a/shell.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(obx::shell_json_path(c.root), fs::path(c.expected)) << c.root;
}

TEST(SiteRoot, TheVariableCountsOnlyWithoutIndexHtml) {
  TempDir res;
  fs::create_directories(res.path / "app");
  // No index.html: the variable is taken as it stands, even empty.
  EXPECT_EQ(obx::site_root(res.path, "/srv/site"), fs::path("/srv/site"));
  EXPECT_EQ(obx::site_root(res.path, ""), fs::path(""));
  // An unset variable, unlike an empty one, falls back to the app folder even when it holds no
  // index.html.
  EXPECT_EQ(obx::site_root(res.path, nullptr), res.path / "app");
  // With index.html the variable is not consulted.
  std::ofstream(res.path / "app" / "index.html") << "<p>";
  EXPECT_EQ(obx::site_root(res.path, "/srv/site"), res.path / "app");
  // No resource folder: empty root, or the variable.
  EXPECT_EQ(obx::site_root(std::nullopt, nullptr), fs::path());
  EXPECT_EQ(obx::site_root(std::nullopt, "/x"), fs::path("/x"));
}

TEST(SiteRoot, AFolderNamedIndexHtmlIsNotAFile) {
  TempDir res;
  fs::create_directories(res.path / "app" / "index.html");
  // index.html must be a regular file; a folder by that name counts as missing.
  EXPECT_EQ(obx::site_root(res.path, "/elsewhere"), fs::path("/elsewhere"));
}

TEST(OpensMaximized, OnlyAnObjectWithMainKeepsItUnmaximized) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool maximized;
  };
  // Only a file that parses as a JSON object with a "main" member, of any value, keeps the window
  // unmaximized; a byte-order mark, trailing text or a NUL in the file all count as unreadable,
  // while a repeated "main" is accepted.
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"main":null})", false},
      {R"({"main":{"width":800}})", false},
      {R"(  {"main":1}  )", false},
      {"[]", true},
      {"{}", true},
      {"not json", true},
      {R"({"other":{}})", true},
      {R"({"main":null} x)", true},
      {"", true},
      {R"({"main":1,"main":2})", false},
      {"\xEF\xBB\xBF{\"main\":1}", true},
      {std::string("{\"main\":1}\0 x", 13), true},
  };
  for (const auto& c : cases) {
    TempDir cfg;
    // Binary mode with a std::string keeps the embedded NUL, so the 13-byte case writes ten bytes
    // of JSON, the NUL, a space and x.
    if (c.content) std::ofstream(cfg.path / ".window-state.json", std::ios::binary) << *c.content;
    EXPECT_EQ(obx::opens_maximized(cfg.path), c.maximized) << c.content.value_or("(none)");
  }
  EXPECT_TRUE(obx::opens_maximized(std::nullopt));
}

}  // namespace

/*
 * Checks how xdg_base_folder picks a base folder from an environment value and a home folder, how
 * data_folder_for and config_folder_for build an app's folders from the real environment, and how
 * resource_folder_for finds resources next to a program.
 */
#include "platform/base/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(XdgBaseFolder, TakesOnlyAbsoluteValuesElseHome) {
  struct Case {
    const char* value;
    const char* home;
    std::optional<fs::path> expected;
  };
  // A value counts only if absolute; otherwise home plus the relative part is used, and with no
  // home there is no result unless the value itself is absolute.
  const Case cases[] = {
      {"/x/data", "/home/u", fs::path("/x/data")},
      {nullptr, "/home/u", fs::path("/home/u/.local/share")},
      {"", "/home/u", fs::path("/home/u/.local/share")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share")},
      {nullptr, nullptr, std::nullopt},
      {"relative", nullptr, std::nullopt},
      {"/abs", nullptr, fs::path("/abs")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::xdg_base_folder(c.value, c.home, ".local/share"), c.expected)
        << (c.value ? c.value : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST(AppFolders, FollowTheEnvironment) {
  // setenv changes the whole process's environment, and these values stay set for any test that
  // runs after this one.
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "/xdg/data", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::data_folder_for("org.example.app"), fs::path("/xdg/data/org.example.app"));
  EXPECT_EQ(platform::config_folder_for("org.example.app"),
            fs::path("/home/someone/.config/org.example.app"));
  // A relative XDG_CONFIG_HOME is ignored just like an unset one.
  setenv("XDG_CONFIG_HOME", "not/absolute", 1);
  EXPECT_EQ(platform::config_folder_for("org.example.app"),
            fs::path("/home/someone/.config/org.example.app"));
}

TEST(ResourceFolder, PrefersTheLibFolderBesideTheProgram) {
  // Named from the process id and removed first, so a leftover folder cannot change the result.
  fs::path base = fs::temp_directory_path() / ("obx-res-" + std::to_string(getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "bin");
  std::ofstream(base / "bin" / "tamsic") << "x";
  // Without lib/tamsic the program's own folder is the resource folder.
  EXPECT_EQ(platform::resource_folder_for(base / "bin" / "tamsic"), base / "bin");
  fs::create_directories(base / "lib" / "tamsic");
  EXPECT_EQ(platform::resource_folder_for(base / "bin" / "tamsic"), base / "lib/tamsic");
  fs::remove_all(base);
}

}  // namespace

// The configuration fixed at build time and kept by the framework for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/semver.h"

namespace platform {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::string_view rgba;  // width * height * 4 bytes, compiled in.
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One entry of the page-command grant table: which command, from which origins and windows.
struct GrantEntry {
  std::string command;
  std::vector<std::string> origins;
  std::vector<std::string> window_labels;
  std::vector<std::string> webview_labels;
};

struct Permissions {
  std::vector<GrantEntry> allowed;
  std::vector<GrantEntry> denied;
  bool own_commands_listed = false;
};

struct BuildConfig {
  std::string product_name;
  std::string program_name;
  std::string shell_version;
  std::string app_identifier;
  std::vector<std::string> icon_files;
  Json component_sections;
  PackageInfo package;
  WindowIcon window_icon;
  Permissions permissions;
};

}  // namespace platform

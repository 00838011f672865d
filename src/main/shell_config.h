// shell.json: the per-installation configuration read once at start, and the site headers made
// from it. Nothing here ever fails: a file that cannot be read or is wrong anywhere gives the
// defaults as a whole.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "updates/update_settings.h"

namespace obx {

// Fields in declaration order, which is also the order of the array form.
struct ShellConfig {
  std::string app;
  std::string name;     // display name; empty means the product name for titles
  std::string version;  // the app's version, not the shell's
  std::map<std::string, std::string> headers;  // extra site headers, ascending bytes
  bool suite = false;
  std::optional<bool> account;  // sign-in is on unless this is false
  std::optional<obx::UpdateConfig> updates;

  bool operator==(const ShellConfig&) const = default;
};

// The text of shell.json; any failure gives the default ShellConfig.
ShellConfig parse_shell_config(std::string_view bytes);
// A missing or unreadable file gives the default ShellConfig.
ShellConfig read_shell_config(const std::filesystem::path& file);

// The `updates` field: null gives none, anything else is read as an UpdateConfig.
platform::Result<std::optional<obx::UpdateConfig>> read_updates_value(const platform::Json& value);

// The headers as (name, value) pairs in ascending byte order of the names.
std::vector<std::pair<std::string, std::string>> site_headers(
    const std::map<std::string, std::string>& headers);

}  // namespace obx

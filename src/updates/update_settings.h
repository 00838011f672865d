// What self-update knows before a check runs: the feed of shell.json, the person's choice in
// updates.json, the state joining them, and the two commands that report and switch automatic
// checks.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace obx {

// The `updates` value of shell.json.
struct UpdateConfig {
  std::string endpoint;
  std::string pubkey;  // base64 of a minisign public-key file
  bool auto_ = false;  // `auto`: automatic checks when the person has made no choice

  bool operator==(const UpdateConfig&) const = default;
};

// The keys of UpdateConfig's object form, in field order. Repeating one of them is an error.
inline constexpr std::array<std::string_view, 3> kUpdateConfigKeys = {"endpoint", "pubkey", "auto"};

// Null gives none; an object or an array of up to three fields gives the config; anything else,
// or a field of the wrong type, is an error.
platform::Result<std::optional<UpdateConfig>> read_update_config(const platform::Json& value);

// The feed rule: an endpoint starting with the bytes "https://" and a key that is not blank.
bool feed_usable(const UpdateConfig& config);

// The content of updates.json.
struct Prefs {
  std::optional<bool> auto_;  // `auto`: none while the person has made no choice

  bool operator==(const Prefs&) const = default;
};

// Reads the bytes of updates.json; any failure means no choice.
Prefs read_prefs(std::string_view bytes);

// The managed state of self-update. `prefs` and `busy` each have their own lock, and no code
// holds both.
struct Updates {
  Updates(std::optional<UpdateConfig> feed, std::optional<std::filesystem::path> prefs_file,
          Prefs prefs);

  const std::optional<UpdateConfig> feed;  // none when absent or failing the feed rule
  const std::optional<std::filesystem::path> prefs_file;

  std::mutex prefs_mutex;
  Prefs prefs;  // guarded by prefs_mutex

  std::mutex busy_mutex;
  bool busy = false;  // guarded by busy_mutex: an update check is running
};

// Builds the state at start: the feed rule on `config`, and the choice read from updates.json in
// `data_folder` (none when the folder cannot be determined). Nothing is written.
std::shared_ptr<Updates> make_updates(std::optional<UpdateConfig> config,
                                      std::optional<std::filesystem::path> data_folder);

// Whether automatic checks are on: never without a feed, else the person's choice, else the
// feed's default.
bool auto_enabled(Updates& updates);

// {"available":bool,"auto":bool}
platform::Json obx_updates_status(Updates& updates);
// Stores the choice in memory and in updates.json (creating its folders); a failed write is
// ignored. Answers as obx_updates_status.
platform::Json obx_updates_set_auto(Updates& updates, bool on);

}  // namespace obx

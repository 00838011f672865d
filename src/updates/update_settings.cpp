/*
 * Reads and keeps the self-update settings. read_update_config turns shell.json's `updates` value
 * into an UpdateConfig. make_updates keeps that config as the feed only when feed_usable accepts
 * it, and pairs it with the choice parse_prefs reads from updates.json. auto_enabled joins the two
 * under prefs_mutex, and obx_updates_set_auto changes the choice in memory and rewrites the file
 * under that same lock. Failures to read updates.json never surface: they give an empty Prefs,
 * which means no choice.
 */
#include "updates/update_settings.h"

#include <algorithm>
#include <system_error>

#include "platform/base/json_strict.h"
#include "platform/base/record.h"
#include "platform/base/small_file.h"

namespace obx {
namespace {

using platform::Json;

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether anything but white space is left once the text is trimmed at both ends. A byte that
// does not start a well-formed UTF-8 sequence counts as text.
bool has_non_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
    // continuation byte or 0xF8 and above gives 0.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, counts as text, so a key made
    // of such bytes is not blank.
    if (len == 0 || i + len > s.size()) return true;
    // Keeps the lead's payload bits. For example, "\xC2\xA0" has len 2, mask 0x7F >> 2 = 0x1F, c =
    // 0x02, then (0x02 << 6) | 0x20 = 0xA0, a white space.
    char32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return true;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_white_space(c)) return true;
    i += len;
  }
  return false;
}

platform::Result<Prefs> parse_prefs(std::string_view bytes) {
  platform::StrictJsonOptions options;
  // Only `auto` itself may not repeat; other keys and anything inside them are skipped.
  options.duplicates = [](const platform::JsonPath& path, std::string_view key, const Json&) {
    return path.empty() && key == "auto" ? platform::DuplicateKeys::kError
                                         : platform::DuplicateKeys::kLastWins;
  };
  options.mark_unreadable_strings = true;
  auto json = platform::parse_json_strict(bytes, options);
  if (!json) return std::move(json).take_error();
  Prefs prefs;
  // `auto` is read as an optional bool into prefs.auto_, so an object without it leaves the
  // person's choice empty.
  if (auto r = platform::read_record(*json, "Prefs",
                                     {{"auto", false, platform::field_opt_bool(prefs.auto_)}});
      !r) {
    return std::move(r).take_error();
  }
  return prefs;
}

}  // namespace

platform::Result<std::optional<UpdateConfig>> read_update_config(const Json& value) {
  // Null is a valid absence, told apart from an error by the empty optional inside a success.
  if (value.is_null()) return std::optional<UpdateConfig>();
  UpdateConfig config;
  auto r =
      platform::read_record(value, "UpdateConfig",
                            {{kUpdateConfigKeys[0], false, platform::field_string(config.endpoint)},
                             {kUpdateConfigKeys[1], false, platform::field_string(config.pubkey)},
                             {kUpdateConfigKeys[2], false, platform::field_bool(config.auto_)}});
  if (!r) return std::move(r).take_error();
  return std::optional<UpdateConfig>(std::move(config));
}

bool feed_usable(const UpdateConfig& config) {
  return config.endpoint.starts_with("https://") && has_non_white_space(config.pubkey);
}

Prefs read_prefs(std::string_view bytes) {
  auto prefs = parse_prefs(bytes);
  // A damaged or unreadable updates.json behaves exactly like a missing one.
  return prefs ? *prefs : Prefs{};
}

Updates::Updates(std::optional<UpdateConfig> feed_in,
                 std::optional<std::filesystem::path> prefs_file_in, Prefs prefs_in)
    : feed(std::move(feed_in)), prefs_file(std::move(prefs_file_in)), prefs(prefs_in) {}

std::shared_ptr<Updates> make_updates(std::optional<UpdateConfig> config,
                                      std::optional<std::filesystem::path> data_folder) {
  std::optional<UpdateConfig> feed;
  // A config failing the rule is dropped as if shell.json had none, so auto_enabled and the status
  // both report it unavailable.
  if (config && feed_usable(*config)) feed = std::move(config);
  std::optional<std::filesystem::path> prefs_file;
  Prefs prefs;
  if (data_folder) {
    prefs_file = *data_folder / "updates.json";
    // An unreadable file keeps the default Prefs; the path is still kept, so a later choice can
    // create the file.
    if (auto bytes = platform::read_small_file(*prefs_file)) prefs = read_prefs(*bytes);
  }
  return std::make_shared<Updates>(std::move(feed), std::move(prefs_file), prefs);
}

bool auto_enabled(Updates& updates) {
  // Returns early without taking prefs_mutex when no feed exists.
  if (!updates.feed) return false;
  std::lock_guard lock(updates.prefs_mutex);
  // The person's choice wins over the feed's default: no choice with feed auto true gives true; a
  // choice of false gives false.
  return updates.prefs.auto_.value_or(updates.feed->auto_);
}

Json obx_updates_status(Updates& updates) {
  Json status = Json::object();
  status["available"] = updates.feed.has_value();
  status["auto"] = auto_enabled(updates);
  return status;
}

Json obx_updates_set_auto(Updates& updates, bool on) {
  {
    // The file is written under the lock, so two calls leave it in the order they changed the
    // value.
    std::lock_guard lock(updates.prefs_mutex);
    updates.prefs.auto_ = on;
    if (updates.prefs_file) {
      std::error_code ignored;
      std::filesystem::create_directories(updates.prefs_file->parent_path(), ignored);
      // A failure is ignored: memory keeps the choice for this run.
      (void)platform::write_small_file(*updates.prefs_file,
                                       on ? R"({"auto":true})" : R"({"auto":false})");
    }
  }
  // Runs after the lock is released, because auto_enabled takes prefs_mutex again and std::mutex
  // is not recursive.
  return obx_updates_status(updates);
}

}  // namespace obx

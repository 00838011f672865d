#include "main/shell_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/base/args.h"
#include "platform/base/json_strict.h"
#include "platform/base/record.h"
#include "platform/base/small_file.h"
#include "platform/base/unique_fd.h"

namespace obx {
namespace {

using platform::Json;

constexpr std::array<std::string_view, 7> kFields = {"app",   "name",    "version", "headers",
                                                     "suite", "account", "updates"};

bool one_of(std::string_view key, const auto& names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

platform::Result<void> read_headers(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return platform::fail(platform::invalid_type_detail(v, "a map"));
  std::map<std::string, std::string> headers;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return platform::fail(platform::invalid_type_detail(*it, "a string"));
    headers[it.key()] = it->get<std::string>();
  }
  out = std::move(headers);
  return {};
}

platform::Result<ShellConfig> parse(std::string_view bytes) {
  // The first byte after white space decides the form, and with it where the `headers` and
  // `updates` objects sit for the duplicate-key rule below.
  const size_t first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || (bytes[first] != '{' && bytes[first] != '['))
    return platform::fail("shell.json holds neither an object nor an array");
  const bool array_form = bytes[first] == '[';
  const std::string_view headers_step = array_form ? "3" : "headers";
  const std::string_view updates_step = array_form ? "6" : "updates";

  platform::StrictJsonOptions options;
  // A field name given twice is an error, and so is a repeated key of the update feed; header
  // names and unknown keys (skipped with their values) may repeat, the later value winning, but
  // a replaced header value must still have been a string.
  options.duplicates = [headers_step, updates_step](const platform::JsonPath& path,
                                                    std::string_view key, const Json& earlier) {
    if (path.empty() && one_of(key, kFields)) return platform::DuplicateKeys::kError;
    if (path.size() == 1 && path[0] == headers_step && !earlier.is_string())
      return platform::DuplicateKeys::kError;
    if (path.size() == 1 && path[0] == updates_step && one_of(key, obx::kUpdateConfigKeys))
      return platform::DuplicateKeys::kError;
    return platform::DuplicateKeys::kLastWins;
  };
  options.mark_unreadable_strings = true;
  auto json = platform::parse_json_strict(bytes, options);
  if (!json) return std::move(json).take_error();

  ShellConfig c;
  auto r = platform::read_record(
      *json, "ShellConfig",
      {{kFields[0], false, platform::field_string(c.app)},
       {kFields[1], false, platform::field_string(c.name)},
       {kFields[2], false, platform::field_string(c.version)},
       {kFields[3], false, [&c](const Json& v) { return read_headers(v, c.headers); }},
       {kFields[4], false, platform::field_bool(c.suite)},
       {kFields[5], false, platform::field_opt_bool(c.account)},
       {kFields[6], false, [&c](const Json& v) -> platform::Result<void> {
          auto u = read_updates_value(v);
          if (!u) return std::move(u).take_error();
          c.updates = std::move(*u);
          return {};
        }}});
  if (!r) return std::move(r).take_error();
  return c;
}

}  // namespace

ShellConfig parse_shell_config(std::string_view bytes) {
  auto config = parse(bytes);
  return config ? std::move(*config) : ShellConfig{};
}

ShellConfig read_shell_config(const std::filesystem::path& file) {
  auto bytes = platform::read_small_file(file);
  return bytes ? parse_shell_config(*bytes) : ShellConfig{};
}

platform::Result<std::optional<obx::UpdateConfig>> read_updates_value(const Json& value) {
  return obx::read_update_config(value);
}

std::vector<std::pair<std::string, std::string>> site_headers(
    const std::map<std::string, std::string>& headers) {
  // std::map orders std::string keys by char_traits<char>, which compares as unsigned bytes.
  return {headers.begin(), headers.end()};
}

}  // namespace obx

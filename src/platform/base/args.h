// The framework's own refusals of a page command call, and the readers of page arguments that
// produce them. Every text names the command, the argument and what was expected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace platform {

// "unknown command obx_x"
std::string unknown_command_text(std::string_view command);
// "invalid args `path` for command `obx_read_file`: <detail>"
std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view detail);
// "command obx_stat expects an argument object, not raw bytes"
std::string raw_body_text(std::string_view command);
// "command obx_info needs a calling window, and the caller is not a window's page"
std::string no_window_text(std::string_view command);

// Details of a rejected value, as used inside invalid_arg_text.
std::string missing_key_detail(std::string_view key);  // "missing required key path"
std::string invalid_type_detail(const Json& got, std::string_view expected);
// "invalid type: string \"x\", expected a boolean"
std::string invalid_length_detail(size_t got, std::string_view expected);
// "invalid length 1, expected struct Filter with 2 elements"
std::string missing_field_detail(std::string_view field);  // "missing field `name`"

// Readers of one top-level page argument of `args` (the call's argument object). A missing key
// and, for required arguments, null are refused.
Result<std::string> arg_string(std::string_view command, const Json& args, std::string_view key);
Result<bool> arg_bool(std::string_view command, const Json& args, std::string_view key);
Result<uint64_t> arg_u64(std::string_view command, const Json& args, std::string_view key);
// Optional arguments: absent or null give nullopt.
Result<std::optional<bool>> arg_opt_bool(std::string_view command, const Json& args,
                                         std::string_view key);
// Any JSON value; absent gives null.
Json arg_any(const Json& args, std::string_view key);

}  // namespace platform

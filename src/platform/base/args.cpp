/*
 * Builds the framework's refusal texts for page command calls and reads single top-level arguments
 * out of a call's JSON argument object. Each reader looks up its key through find_key, then checks
 * the JSON type. It either returns the value or fails with a text that invalid_arg_text assembles
 * from the command, the key and a detail. A wrong-type detail names the value received through
 * describe, so the page sees both what it sent and what was expected.
 */
#include "platform/base/args.h"

namespace platform {
namespace {

// Scalars carry their JSON rendering and containers only their kind. The integer 5 gives "integer
// `5`", and the string x gives "string \"x\"", because dump adds the quotes. The binary kind is
// the marker the strict parser leaves for a string that is not valid UTF-8.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "string that is not valid UTF-8";
    default:
      return "value";
  }
}

// Returns null both for an absent key and for arguments that are not an object (an array, a string
// or null), so every reader reports either case as a missing key. The pointer points into `args`
// and is only valid while it lives.
const Json* find_key(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return "unknown command " + std::string(command);
}

std::string invalid_arg_text(std::string_view command, std::string_view key,
                             std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

std::string raw_body_text(std::string_view command) {
  return "command " + std::string(command) + " expects an argument object, not raw bytes";
}

std::string no_window_text(std::string_view command) {
  return "command " + std::string(command) +
         " needs a calling window, and the caller is not a window's page";
}

std::string missing_key_detail(std::string_view key) {
  return "missing required key " + std::string(key);
}

std::string invalid_type_detail(const Json& got, std::string_view expected) {
  return "invalid type: " + describe(got) + ", expected " + std::string(expected);
}

std::string invalid_length_detail(size_t got, std::string_view expected) {
  return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

std::string missing_field_detail(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

Result<std::string> arg_string(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return fail(invalid_arg_text(command, key, missing_key_detail(key)));
  // A null value is refused here, unlike in arg_opt_bool, with the detail "invalid type: null,
  // expected a string".
  if (!v->is_string())
    return fail(invalid_arg_text(command, key, invalid_type_detail(*v, "a string")));
  return v->get<std::string>();
}

Result<bool> arg_bool(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return fail(invalid_arg_text(command, key, missing_key_detail(key)));
  if (!v->is_boolean())
    return fail(invalid_arg_text(command, key, invalid_type_detail(*v, "a boolean")));
  return v->get<bool>();
}

Result<uint64_t> arg_u64(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  if (!v) return fail(invalid_arg_text(command, key, missing_key_detail(key)));
  // Both integer kinds are accepted, but a signed one only from 0 up. So 7 passes, while -1, and a
  // float such as 7.0, are refused as an invalid type.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  return fail(invalid_arg_text(command, key, invalid_type_detail(*v, "u64")));
}

Result<std::optional<bool>> arg_opt_bool(std::string_view command, const Json& args,
                                         std::string_view key) {
  const Json* v = find_key(args, key);
  // A page may either leave the key out or send null; any other non-boolean, such as 0, is still
  // refused.
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean())
    return fail(invalid_arg_text(command, key, invalid_type_detail(*v, "a boolean")));
  return std::optional<bool>(v->get<bool>());
}

Json arg_any(const Json& args, std::string_view key) {
  const Json* v = find_key(args, key);
  // Returns a copy. An absent key, or arguments that are not an object, give a null Json that the
  // caller cannot tell apart from an explicit null.
  return v ? *v : Json();
}

}  // namespace platform

#include "platform/base/utf8.h"

#include <glib.h>

namespace platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 character at the start of `s`, or 0 when none starts there.
size_t valid_char_length(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return 1;  // ASCII, NUL included: GLib's validator would refuse NUL.
  size_t n = static_cast<size_t>(g_utf8_skip[lead]);
  if (n < 2 || n > 4 || n > s.size()) return 0;
  // GLib refuses overlong forms, surrogates and code points past U+10FFFF.
  return g_utf8_validate_len(s.data(), n, nullptr) ? n : 0;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = valid_char_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool in_bad_run = false;
  while (!bytes.empty()) {
    size_t n = valid_char_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      in_bad_run = false;
    } else {
      if (!in_bad_run) out.append(kReplacement);
      in_bad_run = true;
      n = 1;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace platform

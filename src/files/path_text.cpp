#include "files/path_text.h"

#include <glib.h>

namespace obx {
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

// Drops trailing separators and "." segments, the way a path parser ignores them.
std::string_view trim_back(std::string_view p) {
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.back() == '.' && p[p.size() - 2] == '/') {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

// Start of the last component of a trimmed, non-empty path.
size_t last_start(std::string_view trimmed) {
  size_t slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

std::string path_text(std::string_view bytes) {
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

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = valid_char_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::optional<std::string_view> final_component(std::string_view path) {
  std::string_view t = trim_back(path);
  if (t.empty()) return std::nullopt;
  std::string_view last = t.substr(last_start(t));
  if (last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> parent_folder(std::string_view path) {
  std::string_view t = trim_back(path);
  if (t.empty()) return std::nullopt;
  std::string_view rest = trim_back(t.substr(0, last_start(t)));
  if (rest.empty() && path.front() == '/') return path.substr(0, 1);
  return rest;
}

}  // namespace obx

#include "files/path_text.h"

namespace obx {
namespace {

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
  return platform::replace_invalid_utf8(bytes);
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

/*
 * Maps a request path of the site scheme to a file under the site root, chooses the content type
 * sent for a file, and builds addresses on the site's base. site_file_for_path decodes the path,
 * refuses any form that could leave the root, joins the remaining components and accepts only a
 * regular file, going to index.html for a folder. content_type_for picks a type by the lower-cased
 * extension, falling back to octets. app_url ends the process when an address cannot be built.
 */
#include "protocol/site_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/percent.h"
#include "platform/base/url.h"
#include "platform/base/utf8.h"

namespace obx {
namespace {

std::filesystem::file_status status_of(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::status(p, ec);
}

}  // namespace

std::optional<std::filesystem::path> site_file_for_path(const std::filesystem::path& root,
                                                        std::string_view request_path) {
  // A '%' not followed by two hex digits names no file.
  auto decoded = platform::percent_decode(request_path, platform::BadEscape::kRefuse);
  // A NUL byte passes as UTF-8 here; the rule on NUL below refuses it.
  if (!decoded || !platform::is_utf8(*decoded)) return std::nullopt;
  std::string rel = std::move(*decoded);
  // Leading slashes go so the path is joined below root instead of replacing it; for an all-slash
  // path find_first_not_of gives npos, which min caps at the size, leaving an empty string.
  rel.erase(0, std::min(rel.find_first_not_of('/'), rel.size()));
  // "/" becomes "index.html" and "docs/" becomes "docs/index.html".
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  // Backslash, NUL and colon are refused; the explicit length 3 keeps the NUL in the set.
  if (rel.find_first_of(std::string_view("\\\0:", 3)) != std::string::npos) return std::nullopt;

  std::filesystem::path file = root;
  std::string_view rest = rel;
  for (bool first = true;; first = false) {
    size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // ".." anywhere is refused; "." is skipped except as the first component, and empty components
    // from doubled slashes are skipped: "a//./b" gives root/a/b, while "./a" gives nothing.
    if (component == "..") return std::nullopt;
    if (component == ".") {
      if (first) return std::nullopt;
    } else if (!component.empty()) {
      file /= component;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // One look at the file system for a plain file, which is what nearly every request names.
  auto status = status_of(file);
  // A folder named without a trailing slash, like "docs", is served by its index.html; a missing
  // path is neither kind, so it gives nothing.
  if (std::filesystem::is_directory(status)) {
    file /= "index.html";
    status = status_of(file);
  }
  if (!std::filesystem::is_regular_file(status)) return std::nullopt;
  return file;
}

std::string_view content_type_for(const std::filesystem::path& file) {
  static constexpr std::string_view kOctets = "application/octet-stream";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTypes{{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"cjs", "text/javascript; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"xml", "application/xml"},
      {"xsd", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"bcmap", kOctets},
      {"pfb", kOctets},
      {"icc", kOctets},
  }};
  std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  // A name whose only '.' is its first character (".hidden") has no extension.
  if (dot == std::string::npos || name.find('.', 1) == std::string::npos) return kOctets;
  std::string ext = platform::ascii_lowercase(name.substr(dot + 1));
  for (const auto& [key, type] : kTypes) {
    if (key == ext) return type;
  }
  return kOctets;
}

std::string app_url(std::string_view relative) {
  auto base = platform::parse_url(kSiteBase);
  if (base) {
    auto url = platform::resolve_url(*base, relative);
    if (url) return url->text();
  }
  // Reached only when the base does not parse or the relative address does not resolve on it.
  std::fputs("start url\n", stderr);
  std::abort();
}

}  // namespace obx

// The files of the app's site: which file a request path names, its content type, and the
// address at which a window opens a page of the site.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace obx {

// The scheme under which the shell serves its site, and the site's base address.
inline constexpr std::string_view kSiteScheme = "ombrix";
inline constexpr std::string_view kSiteBase = "ombrix://localhost/";

// The regular file under `root` that a request path (still percent-encoded, without the query)
// names, or none. Escapes are decoded once; the result must be UTF-8; "", "/" and paths ending
// in '/' name index.html, as does a folder; backslashes, NUL, ':' and ".." are refused, and so
// is a leading "." segment. Symbolic links are followed, also out of the root.
std::optional<std::filesystem::path> site_file_for_path(const std::filesystem::path& root,
                                                        std::string_view request_path);

// The Content-Type of a served file, from the extension of its name (ASCII case ignored).
std::string_view content_type_for(const std::filesystem::path& file);

// `relative` resolved against the site's base address, e.g. "index.html" gives
// "ombrix://localhost/index.html". Ends the program with "start url" when that fails, which the
// shell's own paths never make it do.
std::string app_url(std::string_view relative);

}  // namespace obx

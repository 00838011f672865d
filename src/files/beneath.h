// Whether a path below a granted folder stays inside that folder once its symbolic links are
// followed: a link planted in the folder (by an unpacked archive, a checkout) must not reach
// the rest of the file system.
#pragma once

#include <string>
#include <string_view>

namespace obx {

// What must stay inside: the whole path (reading, status, listing follow a link at its end), or
// only its folder (a write replaces a link at the path itself and never follows it).
enum class Reach { kPath, kParent };

// `rel` is relative to `folder` ("" for the folder itself). True unless its links lead out of
// the folder (an absolute link elsewhere, a ".." above the folder, a /proc link to an open
// file); a link may leave on the way and come back. A name that does not exist counts as
// inside: the command then fails with its own error, as it would anywhere, and what is missing
// cannot lead anywhere. The folder itself may be a link: the person chose it.
bool resolves_beneath(const std::string& folder, std::string_view rel, Reach reach);

// The check with realpath alone, which settles what the kernel's walk beneath the folder
// (openat2) cannot, and serves kernels without it; here for the tests.
bool resolves_beneath_by_realpath(const std::string& folder, std::string_view rel, Reach reach);

}  // namespace obx

// Whole reads and writes of the shell's small state and configuration files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// Far above any state file the shell writes (a grants.json of a million entries fits), and far
// below what would exhaust memory.
inline constexpr size_t kSmallFileLimit = 256 * 1024 * 1024;

// The file's bytes, or none when it cannot be opened or read, is not a regular file (a FIFO
// would block the start for ever, a device such as /dev/zero never ends), or holds more than
// `limit` bytes. Symbolic links are followed.
std::optional<std::string> read_small_file(const std::filesystem::path& file,
                                           size_t limit = kSmallFileLimit);

// Replaces the file's content with `bytes`: written to a new file beside it, flushed to the
// disk and renamed over it, so that a full disk or a crash leaves the old content whole. The
// new file has mode 0666 before the umask. On failure the old file is untouched and no new file
// is left behind.
Result<void> write_small_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace platform

// Whole reads of the shell's small state and configuration files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The file's bytes, or none when it cannot be opened or read. Plain reads: a stream would throw
// on a folder standing where the file should be.
std::optional<std::string> read_small_file(const std::filesystem::path& file);

}  // namespace platform

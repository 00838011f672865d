// Writing a whole file atomically: a temporary file beside the target, synced, then renamed over
// it, so the target keeps its old content or holds all of the new bytes, also after a crash.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/io_error.h"
#include "platform/base/body.h"
#include "platform/base/result.h"

namespace obx {

// Test seam: called after every byte is in the temporary file and before it is flushed; an
// error returned here fails the write as a system error would.
struct AtomicWriteHooks {
  std::function<std::optional<IoError>(const std::filesystem::path& temp)> after_write;
  std::optional<long> nanoseconds;  // in place of the clock's, for the temporary name
};

// Writes `path` through its folder opened by name. No temporary file is left behind. The new
// file takes the permission bits and the group of the regular file it replaces (the set-id bits
// excepted; the group's bits are dropped where the group cannot be kept); a new file gets mode
// 0666 under the umask. A link at the path is replaced, not followed.
platform::Result<void> write_file_atomic(std::string_view path, const platform::Body& bytes,
                                         const AtomicWriteHooks& hooks = {});

// The same inside `folder`, a descriptor of the folder that holds the path's final name (an
// O_PATH one will do): the temporary file is made, renamed and the folder synced there, whatever
// the path's text would name by then.
platform::Result<void> write_file_at(int folder, std::string_view path, const platform::Body& bytes,
                                     const AtomicWriteHooks& hooks = {});

// "." + name + ".obx-" + pid + "-" + nanoseconds + ".tmp".
std::string temp_file_name(std::string_view name, pid_t pid, long nanoseconds);

}  // namespace obx

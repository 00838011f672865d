// Opening a path below a granted folder in one walk that cannot leave that folder: a link
// planted in the folder (by an unpacked archive, a checkout, a sync client) must not reach the
// rest of the file system, and what the walk checked is what the command then reads or writes.
#pragma once

#include <string_view>

#include "platform/base/unique_fd.h"

namespace obx {

// What a walk below a folder gave.
struct Walk {
  platform::UniqueFd fd;  // what the walk opened, when it opened something
  // When nothing was opened: true when the path leaves the folder (through a link or a ".."),
  // or when an error leaves open whether it would stay inside (descriptors or memory running
  // out, links without end); else `errnum` is the system's error at a place inside the folder
  // (a name that is not there, a file where a folder should be, no permission).
  bool refused = false;
  int errnum = 0;
};

// Opens `rel` (relative to the folder open as `root`, "" for the folder itself) with the open
// flags `flags` (O_CLOEXEC is added). Links are followed, at the end too: relative and absolute
// ones, and ones that leave the folder and come back, as long as the walk ends inside. A link of
// /proc to an open file or folder is refused: it names no place to judge. Each step opens the
// next name relative to the folder reached before without following a link, so a rename
// elsewhere during the walk can change what it finds but never lead it out.
Walk open_beneath(int root, std::string_view rel, int flags);

// The same walk without the kernel's beneath-lookup (openat2), which serves kernels and
// sandboxes without it and settles the links that one refuses; here for the tests.
Walk open_beneath_by_steps(int root, std::string_view rel, int flags);

}  // namespace obx

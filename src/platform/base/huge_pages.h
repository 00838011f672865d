// The huge-page hint for large buffers that are about to be written whole. Header-only: the
// web-process extension uses it too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr size_t kHugePage = size_t{2} << 20;

// Fresh pages cost a fault each, and for a large buffer those faults, not the copy, set the
// pace; in huge pages a buffer faults in 2 MiB at a time instead of 4 KiB, several times faster,
// most of all on virtual machines. Buffers below one huge page are left alone. A hint only:
// where the kernel has no huge pages, nothing changes.
inline void advise_huge_pages(void* data, size_t size) {
  if (size < kHugePage) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform

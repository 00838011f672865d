// Raw bytes of a page command's request or answer. Small bodies live in memory; large ones in
// a sealed memfd, so they cross to the web process as a descriptor and are never copied on the
// main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace platform {

// Bodies up to this size are best kept in memory: they travel inside the page's messages, with no
// descriptor to pass.
inline constexpr size_t kSmallBodyLimit = 64 * 1024;

// How a copy between descriptors failed: `what` is "copy" (reading, or the kernel's copy) or
// "write"; `errnum` is the system error, 0 when the source ended early or a write made no
// progress.
struct CopyError {
  const char* what;
  int errnum;
};

// Copies `size` bytes from offset 0 of `src` to the current offset of `dst`: inside the kernel
// where it can (copy_file_range, then sendfile, which also copies between a file and a memfd),
// else through a buffer. Blocking. `copied`, when set, is told the total so far after each piece
// of at most `piece` bytes.
std::optional<CopyError> copy_fd_bytes(int src, size_t size, int dst,
                                       size_t piece = static_cast<size_t>(-1),
                                       const std::function<void(size_t copied)>& copied = {});

class Body {
 public:
  Body() = default;
  static Body from_bytes(std::string bytes);
  // Takes a descriptor whose first `size` bytes (from offset 0, read with pread) are the body.
  static Body from_fd(UniqueFd fd, size_t size);
  // Copies `size` bytes of `src` from offset 0 into a new sealed memfd. Blocking: call it on the
  // blocking pool.
  static Result<Body> copy_from_fd(int src, size_t size);

  size_t size() const;
  bool in_memory() const { return !fd_; }
  // The in-memory bytes; empty for a descriptor body.
  std::string_view bytes() const { return bytes_; }
  int fd() const { return fd_ ? fd_->get() : -1; }

  // All bytes as one string. Blocking for a descriptor body.
  Result<std::string> read_all() const;
  // Writes every byte to `dst` at its current offset. Blocking; descriptor bodies are copied
  // inside the kernel where it can.
  Result<void> write_to(int dst) const;

 private:
  std::string bytes_;
  std::shared_ptr<UniqueFd> fd_;
  size_t fd_size_ = 0;
};

}  // namespace platform

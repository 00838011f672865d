/*
 * A Body holds its bytes either in memory or behind a descriptor kept through a shared pointer
 * with a size given up front. Whether fd_ is set decides which of the two paths size, read_all and
 * write_to take. copy_from_fd snapshots a source into a sealed memfd. Copying tries
 * copy_file_range, then sendfile, then a buffered pread and write loop.
 */
#include "platform/body.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace platform {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

// A write that returns 0 counts as a failure, not a retry, so a descriptor that takes nothing
// cannot spin this loop for ever.
Result<void> write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("write"));
    }
    if (w == 0) return fail("write: no progress");
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies `size` bytes from offset 0 of `src` to the current offset of `dst`. Between a file and
// a memfd copy_file_range gives up (different file systems); sendfile still copies inside the
// kernel, once instead of twice through a buffer.
Result<void> copy_range(int src, int dst, size_t size) {
  // Each way refused with one of the errors below hands over to the next without losing progress,
  // since in_off and left carry over.
  enum class Way { copy_range, send_file, buffer } way = Way::copy_range;
  off_t in_off = 0;
  size_t left = size;
  while (left > 0) {
    ssize_t n = -1;
    if (way != Way::buffer) {
      n = way == Way::copy_range ? ::copy_file_range(src, &in_off, dst, nullptr, left, 0)
                                 : ::sendfile(dst, src, &in_off, left);
      // Any other error falls through to the EINTR check and the failure below.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        way = way == Way::copy_range ? Way::send_file : Way::buffer;
        continue;
      }
    } else {
      // The 64 KiB buffer lives on the stack; a size of 100 KiB takes two rounds, 65536 then 36864
      // bytes.
      char buf[1 << 16];
      size_t want = left < sizeof buf ? left : sizeof buf;
      n = ::pread(src, buf, want, in_off);
      if (n > 0) {
        auto w = write_all(dst, buf, static_cast<size_t>(n));
        if (!w) return w;
        in_off += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("copy"));
    }
    // A source shorter than `size` ends here instead of leaving a short memfd.
    if (n == 0) return fail("copy: source ended early");
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Body Body::from_bytes(std::string bytes) {
  Body b;
  b.bytes_ = std::move(bytes);
  return b;
}

Body Body::from_fd(UniqueFd fd, size_t size) {
  Body b;
  b.fd_ = std::make_shared<UniqueFd>(std::move(fd));
  b.fd_size_ = size;
  return b;
}

Result<Body> Body::copy_from_fd(int src, size_t size) {
  UniqueFd mem(::memfd_create("tamsic-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return fail(errno_text("memfd_create"));
  auto copied = copy_range(src, mem.get(), size);
  if (!copied) return std::move(copied).take_error();
  // Sealed, so the receiving side can trust the size it was told.
  ::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return from_fd(std::move(mem), size);
}

size_t Body::size() const {
  // The size given to from_fd, not the descriptor's current length.
  return fd_ ? fd_size_ : bytes_.size();
}

Result<std::string> Body::read_all() const {
  if (!fd_) return bytes_;
  std::string out(fd_size_, '\0');
  size_t done = 0;
  while (done < fd_size_) {
    // pread at an explicit offset starts at byte 0 whatever the shared descriptor's file offset
    // is, and leaves that offset unmoved.
    ssize_t n = ::pread(fd_->get(), out.data() + done, fd_size_ - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("read"));
    }
    if (n == 0) return fail("read: body ended early");
    done += static_cast<size_t>(n);
  }
  return out;
}

Result<void> Body::write_to(int dst) const {
  if (!fd_) return write_all(dst, bytes_.data(), bytes_.size());
  return copy_range(fd_->get(), dst, fd_size_);
}

}  // namespace platform

/*
 * Holds a page command's bytes either as a string or as a shared descriptor with a known size, and
 * copies bytes between descriptors. copy_fd_bytes is the single copy loop. It tries
 * copy_file_range, then sendfile, then pread and write through a 1 MiB buffer, and reports failure
 * as a CopyError. copy_range and write_bytes turn those into Result texts for Body. Body reads a
 * descriptor body from offset 0 with explicit offsets, so the descriptor's own offset is never
 * moved.
 */
#include "platform/base/body.h"
#include "platform/base/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>

namespace platform {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + strerror(errno);
}

Result<void> write_bytes(int fd, const char* p, size_t n) {
  auto failed = write_all(fd, p, n);
  if (!failed) return {};
  if (*failed == 0) return fail("write: no progress");
  return fail(std::string("write: ") + strerror(*failed));
}

Result<void> copy_range(int src, int dst, size_t size) {
  auto e = copy_fd_bytes(src, size, dst);
  if (!e) return {};
  const std::string what = e->what;
  if (e->errnum != 0) return fail(what + ": " + strerror(e->errnum));
  // An errnum of 0 means the copy stopped short. For "write", a write returned 0; for "copy", the
  // source gave 0 bytes before `size`, as with a 10-byte source asked for 16.
  return fail(what + (what == "write" ? ": no progress" : ": source ended early"));
}

}  // namespace

std::optional<CopyError> copy_fd_bytes(int src, size_t size, int dst, size_t piece,
                                       const std::function<void(size_t copied)>& copied) {
  constexpr size_t kBufferSize = 1 << 20;
  // When the kernel rejects a way for this pair of descriptors, the copy drops one step down and
  // keeps that choice for the rest of the copy.
  enum class Way { copy_range, send_file, buffer } way = Way::copy_range;
  off_t in_off = 0;
  size_t left = size;
  std::unique_ptr<char[]> buf;
  auto advance = [&](ssize_t n) {
    left -= static_cast<size_t>(n);
    // The callback gets the running total. With size 3 MiB and piece 1 MiB it hears 1, 2 and 3
    // MiB, or more often when the kernel copies less than asked.
    if (copied) copied(size - left);
  };
  while (left > 0) {
    const size_t want = std::min(left, piece);
    if (way != Way::buffer) {
      ssize_t n = way == Way::copy_range ? ::copy_file_range(src, &in_off, dst, nullptr, want, 0)
                                         : ::sendfile(dst, src, &in_off, want);
      if (n > 0) {
        advance(n);
        continue;
      }
      // A zero return means the source ended before `size` bytes; failing here keeps the loop from
      // spinning.
      if (n == 0) return CopyError{"copy", 0};
      if (errno == EINTR) continue;
      // Across file systems, or a kind of file the kernel cannot copy between.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        // in_off already counts the bytes copied by the earlier way, so the next way resumes there
        // and sends no byte twice.
        way = way == Way::copy_range ? Way::send_file : Way::buffer;
        continue;
      }
      return CopyError{"copy", errno};
    }
    if (!buf) buf = std::make_unique<char[]>(kBufferSize);
    // Reads at most one buffer per pass even when `piece` is larger, so `copied` hears about
    // smaller steps in this way.
    ssize_t n = ::pread(src, buf.get(), std::min(want, kBufferSize), in_off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CopyError{"copy", errno};
    }
    if (n == 0) return CopyError{"copy", 0};
    // Retries short writes and EINTR until the whole chunk is out; only then do in_off and the
    // total move on.
    for (const char* p = buf.get(); p < buf.get() + n;) {
      ssize_t w = ::write(dst, p, static_cast<size_t>(buf.get() + n - p));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return CopyError{"write", errno};
      if (w == 0) return CopyError{"write", 0};
      p += w;
    }
    in_off += n;
    advance(n);
  }
  return std::nullopt;
}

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
  // MFD_ALLOW_SEALING is required for the seals added below. A fresh memfd starts at offset 0, so
  // the copy lands where from_fd expects the body.
  UniqueFd mem(::memfd_create("tamsic-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return fail(errno_text("memfd_create"));
  auto copied = copy_range(src, mem.get(), size);
  if (!copied) return std::move(copied).take_error();
  // Sealed, so the receiving side can trust the size it was told; bytes that cannot be sealed
  // do not go out.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return fail(std::string("cannot seal the body: ") + strerror(errno));
  return from_fd(std::move(mem), size);
}

size_t Body::size() const {
  return fd_ ? fd_size_ : bytes_.size();
}

Result<std::string> Body::read_all() const {
  if (!fd_) return bytes_;
  std::string out(fd_size_, '\0');
  size_t done = 0;
  while (done < fd_size_) {
    // Copies of a Body share one descriptor, and pread leaves its offset alone, so one read does
    // not shift another's position.
    ssize_t n = ::pread(fd_->get(), out.data() + done, fd_size_ - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text("read"));
    }
    // A descriptor shorter than its stated size fails here instead of yielding a partly zero
    // string.
    if (n == 0) return fail("read: body ended early");
    done += static_cast<size_t>(n);
  }
  return out;
}

Result<void> Body::write_to(int dst) const {
  if (!fd_) return write_bytes(dst, bytes_.data(), bytes_.size());
  return copy_range(fd_->get(), dst, fd_size_);
}

}  // namespace platform

#include "platform/base/small_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/unique_fd.h"

namespace platform {
namespace {

std::string errno_text(const char* what, const std::filesystem::path& file) {
  return std::string(what) + " " + file.string() + ": " + strerror(errno);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& file, size_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return std::nullopt;
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    // A file that grows while it is read, or reports no size, still ends at the limit.
    if (bytes.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    bytes.append(buf, static_cast<size_t>(n));
  }
}

Result<void> write_small_file(const std::filesystem::path& file, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  UniqueFd fd;
  std::filesystem::path temp;
  // O_EXCL: never share a temporary file with another writer, nor follow a link planted there.
  for (int attempt = 0; !fd; ++attempt) {
    temp = folder / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++) + ".tmp");
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd && (errno != EEXIST || attempt > 100)) return fail(errno_text("cannot create", temp));
  }
  auto fail_and_clean = [&](const char* what) -> Result<void> {
    std::string text = errno_text(what, temp);
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(text));
  };
  if (!write_all(fd.get(), bytes)) return fail_and_clean("cannot write");
  if (::fsync(fd.get()) != 0) return fail_and_clean("cannot flush");
  if (::close(fd.release()) != 0) return fail_and_clean("cannot close");
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail_and_clean("cannot replace");
  // The rename itself reaches the disk with the folder.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return {};
}

}  // namespace platform

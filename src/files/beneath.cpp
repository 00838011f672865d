#include "files/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/base/unique_fd.h"

namespace obx {
namespace {

// The part of `rel` that must resolve: all of it, or what lies before its final component.
std::string_view part_to_resolve(std::string_view rel, Reach reach) {
  if (reach == Reach::kPath) return rel;
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// kUnsure: the kernel's walk left the folder on the way (an absolute link, a ".." above it),
// which a link may do and still end inside; realpath judges where it ends.
enum class Openat2 { kInside, kOutside, kUnsure };

Openat2 check_with_openat2(const std::string& folder, const std::string& part) {
  platform::UniqueFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened has nothing below it to reach either.
  if (!root) return Openat2::kInside;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* rel = part.empty() ? "." : part.c_str();
  // The kernel asks to try again when a rename elsewhere raced the walk.
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = ::syscall(SYS_openat2, root.get(), rel, &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return Openat2::kInside;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
        continue;
      case ELOOP:  // a /proc link to an open file, or links without end
        return Openat2::kOutside;
      case EXDEV:
      case ENOSYS:
      case E2BIG:
      case EINVAL:
      case EPERM:  // a seccomp filter that does not know the call
        return Openat2::kUnsure;
      default:
        return Openat2::kInside;
    }
  }
  return Openat2::kOutside;
}

struct FreeDeleter {
  void operator()(char* p) const { ::free(p); }
};

std::unique_ptr<char, FreeDeleter> real_path(const std::string& path) {
  return std::unique_ptr<char, FreeDeleter>(::realpath(path.c_str(), nullptr));
}

bool within(std::string_view real, std::string_view root) {
  if (root == "/") return true;
  return real == root ||
         (real.starts_with(root) && real.size() > root.size() && real[root.size()] == '/');
}

}  // namespace

bool resolves_beneath_by_realpath(const std::string& folder, std::string_view rel, Reach reach) {
  auto root = real_path(folder);
  if (!root) return true;
  std::string part(part_to_resolve(rel, reach));
  // Walk back from the whole part to the longest prefix that exists; that prefix, links
  // followed, must lie inside. What is missing beyond it cannot lead anywhere yet.
  for (;;) {
    while (!part.empty() && part.back() == '/') part.pop_back();
    if (part.empty()) return true;
    auto real = real_path(folder + "/" + part);
    if (real) return within(real.get(), root.get());
    if (errno != ENOENT && errno != ENOTDIR) return errno != ELOOP;
    size_t slash = part.rfind('/');
    part.resize(slash == std::string::npos ? 0 : slash);
  }
}

bool resolves_beneath(const std::string& folder, std::string_view rel, Reach reach) {
  std::string part(part_to_resolve(rel, reach));
  switch (check_with_openat2(folder, part)) {
    case Openat2::kInside:
      return true;
    case Openat2::kOutside:
      return false;
    case Openat2::kUnsure:
      break;
  }
  return resolves_beneath_by_realpath(folder, rel, reach);
}

}  // namespace obx

#include "files/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace obx {
namespace {

using platform::UniqueFd;

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// The kernel's beneath-lookup asks to try again when a rename elsewhere raced it.
constexpr int kLookupAttempts = 8;

Walk opened(int fd) {
  Walk w;
  w.fd.reset(fd);
  return w;
}

Walk refused() {
  Walk w;
  w.refused = true;
  return w;
}

// Errors that say what stands at a place inside the folder. Any other (no descriptors or memory
// left, an I/O error) says nothing about where the rest of the path would lead.
bool about_the_place(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
    case EROFS:
    case ETXTBSY:
    case EOVERFLOW:
    case EFBIG:
      return true;
    default:
      return false;
  }
}

Walk failed_inside(int e) {
  if (!about_the_place(e)) return refused();
  Walk w;
  w.errnum = e;
  return w;
}

// The names of a path or a link's text; a trailing "/" or "/." becomes a final "." so that the
// end must be a folder, as the kernel's lookup asks.
std::deque<std::string> components(std::string_view text) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  if (!text.empty() && (text.back() == '/' || text == "." || text.ends_with("/.")))
    out.emplace_back(".");
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class Steps {
 public:
  Steps(int root, int flags) : root_(root), flags_(flags | O_CLOEXEC) {}

  Walk run(std::string_view rel) {
    if (::fstat(root_, &root_st_) != 0) return refused();
    std::deque<std::string> todo = components(rel);
    if (todo.empty()) todo.emplace_back(".");
    int links = 0;
    while (!todo.empty()) {
      std::string name = std::move(todo.front());
      todo.pop_front();
      const bool last = todo.empty();
      if (name == ".") {
        if (last) return open_here(".");
        continue;
      }
      if (name == "..") {
        if (!up()) return refused();
        if (last) todo.emplace_back(".");
        continue;
      }
      UniqueFd node(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!node) return failed_here(errno);
      struct stat st;
      if (::fstat(node.get(), &st) != 0) return refused();
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return refused();
        if (!follow(node.get(), todo)) return refused();
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (!enter(std::move(node))) return refused();
        if (last) return open_here(".");
        continue;
      }
      if (!last) return failed_here(ENOTDIR);
      if (outside_) return refused();
      // Opened again with the command's flags, by its name in the folder the walk holds; a link
      // swapped in meanwhile is not followed but looked at again.
      int fd = ::openat(here(), name.c_str(), flags_ | O_NOFOLLOW);
      if (fd < 0 && errno == ELOOP) {
        if (++links > kMaxLinks) return refused();
        todo.push_front(std::move(name));
        continue;
      }
      if (fd < 0) return failed_here(errno);
      if ((flags_ & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        if (++links > kMaxLinks) return refused();
        todo.push_front(std::move(name));
        continue;
      }
      return opened(fd);
    }
    return refused();
  }

 private:
  int here() const {
    if (outside_) return outside_.get();
    return inside_.empty() ? root_ : inside_.back().get();
  }

  Walk failed_here(int e) const { return outside_ ? refused() : failed_inside(e); }

  Walk open_here(const char* name) const {
    if (outside_) return refused();
    int fd = ::openat(here(), name, flags_);
    return fd >= 0 ? opened(fd) : failed_inside(errno);
  }

  // Outside, reaching the folder itself brings the walk back inside.
  bool move_outside(UniqueFd dir) {
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return false;
    inside_.clear();
    if (same_file(st, root_st_)) {
      outside_.reset();
    } else {
      outside_ = std::move(dir);
    }
    return true;
  }

  bool enter(UniqueFd dir) {
    if (outside_) return move_outside(std::move(dir));
    inside_.push_back(std::move(dir));
    return true;
  }

  // Inside, ".." goes back the way the walk came; above the folder it leaves it.
  bool up() {
    if (!outside_ && !inside_.empty()) {
      inside_.pop_back();
      return true;
    }
    UniqueFd parent(::openat(here(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent && move_outside(std::move(parent));
  }

  // Puts the names of the link's text before the rest; an absolute text starts again at "/".
  bool follow(int link, std::deque<std::string>& todo) {
    struct statfs fs;
    // No link of /proc is followed: those to open files and folders name no place the walk
    // could judge, and the others lead only further into /proc.
    if (::fstatfs(link, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) return false;
    std::string text(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n <= 0 || n > PATH_MAX) return false;
    text.resize(static_cast<size_t>(n));
    if (text.find('\0') != std::string::npos) return false;
    std::deque<std::string> names = components(text);
    const bool was_last = todo.empty();
    todo.insert(todo.begin(), names.begin(), names.end());
    if (was_last && todo.empty()) todo.emplace_back(".");
    if (text.front() != '/') return true;
    UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return top && move_outside(std::move(top));
  }

  const int root_;
  const int flags_;
  struct stat root_st_ {};
  std::vector<UniqueFd> inside_;  // the folders below the root the walk went through
  UniqueFd outside_;              // where the walk stands while it is outside the folder
};

long openat2_beneath(int root, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, root, rel, &how, sizeof how);
}

}  // namespace

Walk open_beneath_by_steps(int root, std::string_view rel, int flags) {
  if (rel.find('\0') != std::string_view::npos) return refused();
  return Steps(root, flags).run(rel);
}

Walk open_beneath(int root, std::string_view rel, int flags) {
  if (rel.find('\0') != std::string_view::npos) return refused();
  const std::string text = rel.empty() ? "." : std::string(rel);
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    long fd = openat2_beneath(root, text.c_str(), flags);
    if (fd >= 0) return opened(static_cast<int>(fd));
    switch (errno) {
      case EINTR:
      case EAGAIN:
        continue;
      case ELOOP:  // a /proc link to an open file, or links without end
        return refused();
      case EXDEV:  // an absolute link or a ".." above the folder, which may still end inside
      case ENOSYS:
      case E2BIG:
      case EINVAL:
      case EPERM:  // a seccomp filter that does not know the call
        return open_beneath_by_steps(root, rel, flags);
      default:
        return failed_inside(errno);
    }
  }
  return open_beneath_by_steps(root, rel, flags);
}

}  // namespace obx

#include "files/atomic_write.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "files/path_text.h"
#include "platform/base/unique_fd.h"
#include "platform/base/write_all.h"

namespace obx {
namespace {

constexpr size_t kWriteBackChunk = 8 << 20;
constexpr mode_t kNewFileMode = 0666;

platform::Error io_fail(const IoError& e) {
  return platform::fail(io_error_text(e));
}

std::optional<IoError> write_bytes(int fd, const char* p, size_t n) {
  auto failed = platform::write_all(fd, p, n);
  if (!failed) return std::nullopt;
  if (*failed == 0) return IoError{0, "failed to write whole buffer"};
  return os_error(*failed);
}

// Copies a descriptor body into the new file `dst`. The caller fsyncs next, so write-back is
// started as the copy goes: the disk then works alongside the copying instead of after it.
std::optional<IoError> copy_fd_body(int src, size_t size, int dst) {
  size_t written_back = 0;
  auto start_write_back = [&](size_t copied) {
    if (copied - written_back < kWriteBackChunk) return;
    // Only a head start: fsync reports what went wrong.
    ::sync_file_range(dst, static_cast<off_t>(written_back),
                      static_cast<off_t>(copied - written_back), SYNC_FILE_RANGE_WRITE);
    written_back = copied;
  };
  auto e = platform::copy_fd_bytes(src, size, dst, kWriteBackChunk, start_write_back);
  if (!e) return std::nullopt;
  if (e->errnum != 0) return os_error(e->errnum);
  if (e->what == std::string_view("write")) return IoError{0, "failed to write whole buffer"};
  return IoError{0, "the body ended before its size"};
}

std::optional<IoError> write_body(int fd, const platform::Body& body) {
  if (body.in_memory()) return write_bytes(fd, body.bytes().data(), body.bytes().size());
  return copy_fd_body(body.fd(), body.size(), fd);
}

// 64-bit FNV-1a: a short, stable stand-in for a name too long to repeat in a temporary name.
std::string name_hash(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The part of a temporary name before the process id, in both of its forms.
std::string temp_prefix(std::string_view stem) {
  return "." + std::string(stem) + ".obx-";
}

// "<pid>-<nanoseconds>.tmp" after a prefix: the writer's process id, or none.
std::optional<pid_t> temp_owner(std::string_view rest) {
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size())
    return std::nullopt;
  auto digits = [](std::string_view t) {
    return t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  long long pid = std::stoll(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Removes the temporary files a writer of this target left when it was killed mid-write: those of
// either name form whose process is gone. A process that still runs, or that belongs to someone
// else, keeps its file.
void remove_stale_temp_files(int folder, std::string_view name) {
  int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (!dir) {
    ::close(listing);
    return;
  }
  const std::string prefixes[] = {temp_prefix(name), temp_prefix(name_hash(name))};
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view entry_name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      if (!entry_name.starts_with(prefix)) continue;
      std::optional<pid_t> owner = temp_owner(entry_name.substr(prefix.size()));
      if (!owner || *owner == self) continue;
      if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
      struct stat st;
      if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      ::unlinkat(folder, entry->d_name, 0);
    }
  }
}

// What of the regular file being replaced the new file keeps: its permission bits and its group,
// so a private file stays private. None when there is no such file (a link is replaced, not
// followed).
struct Replaced {
  mode_t mode;
  gid_t group;
};

std::optional<Replaced> replaced_file(int folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return Replaced{st.st_mode & 0777, st.st_gid};
}

// The group bits mean other people in another group: kept only where the group is the old one.
// Best effort: the file was made with no more than the old bits, without the group's, so a file
// system that keeps no owners or modes leaves it at most that open.
void keep_permissions(int fd, const Replaced& old) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  mode_t mode = old.mode;
  if (st.st_gid != old.group && ::fchown(fd, static_cast<uid_t>(-1), old.group) != 0)
    mode &= ~static_cast<mode_t>(070);
  ::fchmod(fd, mode);
}

// Errors of a folder's fsync that say the file system syncs no folders, not that it failed.
bool syncs_no_folders(int e) {
  return e == EINVAL || e == EROFS || e == ENOTSUP || e == ENOSYS;
}

// "no folder" and "no file name", as the path's text says them.
std::optional<std::string_view> checked_name(std::string_view path, platform::Error& error) {
  if (!parent_folder(path)) {
    error = platform::fail("no folder");
    return std::nullopt;
  }
  std::optional<std::string_view> name = final_component(path);
  // A text ending in "/" or "/." names a folder; the path parser would still find a name in it,
  // and the temporary file would be written beside that folder, outside it.
  if (!name || path.ends_with('/') || path.ends_with("/.")) {
    error = platform::fail("no file name");
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::string temp_file_name(std::string_view name, pid_t pid, long nanoseconds) {
  const std::string tail = std::to_string(pid) + "-" + std::to_string(nanoseconds) + ".tmp";
  std::string full = temp_prefix(name) + tail;
  // A name near the system's limit leaves no room for the additions.
  if (full.size() <= NAME_MAX) return full;
  return temp_prefix(name_hash(name)) + tail;
}

platform::Result<void> write_file_atomic(std::string_view path, const platform::Body& bytes,
                                         const AtomicWriteHooks& hooks) {
  platform::Error error;
  if (!checked_name(path, error)) return error;
  platform::UniqueFd folder(
      ::open(std::string(*parent_folder(path)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return io_fail(os_error(errno));
  return write_file_at(folder.get(), path, bytes, hooks);
}

platform::Result<void> write_file_at(int folder, std::string_view path, const platform::Body& bytes,
                                     const AtomicWriteHooks& hooks) {
  platform::Error error;
  std::optional<std::string_view> checked = checked_name(path, error);
  if (!checked) return error;
  const std::string name(*checked);
  const std::string folder_text(*parent_folder(path));

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long nanoseconds = hooks.nanoseconds.value_or(now.tv_sec < 0 ? 0 : now.tv_nsec);
  const std::string name_text = path_text(name);
  remove_stale_temp_files(folder, name_text);
  const std::string temp = temp_file_name(name_text, ::getpid(), nanoseconds);
  const std::optional<Replaced> replaced = replaced_file(folder, name);

  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write. O_EXCL: two
  // writes must never share one temporary file, nor may a write take over a file of that name.
  // The mode never exceeds the replaced file's, not even before its group is set and the mode
  // is set exactly.
  platform::UniqueFd fd(
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
               replaced ? replaced->mode & ~static_cast<mode_t>(070) : kNewFileMode));
  auto fail_and_clean = [&](const IoError& e) -> platform::Result<void> {
    fd.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return io_fail(e);
  };
  // What stands at that name is not ours to remove.
  if (!fd) return io_fail(os_error(errno));
  if (replaced) keep_permissions(fd.get(), *replaced);
  if (auto e = write_body(fd.get(), bytes)) return fail_and_clean(*e);
  if (hooks.after_write) {
    if (auto e = hooks.after_write(std::filesystem::path(folder_text) / temp))
      return fail_and_clean(*e);
  }
  if (::fsync(fd.get()) != 0) return fail_and_clean(os_error(errno));
  if (::close(fd.release()) != 0) return fail_and_clean(os_error(errno));
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
    return fail_and_clean(os_error(errno));
  // The rename reaches the disk with the folder: only then has the write surely happened, and a
  // failed sync is answered as the failure it is. A folder this process may not read cannot be
  // synced, and the rename stands as it is.
  platform::UniqueFd synced(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (synced && ::fsync(synced.get()) != 0 && !syncs_no_folders(errno))
    return io_fail(os_error(errno));
  return {};
}

}  // namespace obx

#include "files/file_commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>

#include "files/path_text.h"
#include "platform/base/ascii.h"
#include "platform/base/percent.h"
#include "platform/base/unique_fd.h"
#include "platform/base/write_all.h"

namespace obx {
namespace {

constexpr std::string_view kMissingPath = "missing path";
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kWriteBackChunk = 8 << 20;
constexpr size_t kUnknownSizeLimit = 64 << 20;

platform::Error io_fail(const IoError& e) {
  return platform::fail(io_error_text(e));
}
platform::Error errno_fail() {
  return io_fail(os_error(errno));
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

// Reads from the current offset to the end, at most `limit` bytes.
platform::Result<platform::Body> read_to_end(int fd, size_t limit) {
  std::string bytes;
  auto buf = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail();
    }
    if (n == 0) return platform::Body::from_bytes(std::move(bytes));
    if (bytes.size() + static_cast<size_t>(n) > limit)
      return io_fail(IoError{0, "the file has no known size and is larger than 64 MiB"});
    bytes.append(buf.get(), static_cast<size_t>(n));
  }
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
void remove_stale_temp_files(const std::string& folder, std::string_view name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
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
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

bool listed_as_folder(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

struct CaseMapClose {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// The root locale's rules: the same lower-casing whatever the user's locale is.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, CaseMapClose>(U_SUCCESS(status) ? m : nullptr);
  }();
  return map.get();
}

}  // namespace

platform::Result<platform::Body> obx_read_file(Grants& grants, std::string_view path) {
  auto allowed = require_allowed(grants, path);
  if (!allowed) return std::move(allowed).take_error();
  // O_NONBLOCK: opening a FIFO must not wait for a writer that may never come.
  platform::UniqueFd fd(::open(allowed->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno_fail();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_fail();
  // Regular files only: a device such as /dev/zero never ends, and a FIFO or a socket is no
  // file to read whole.
  if (S_ISDIR(st.st_mode)) return io_fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return io_fail(IoError{0, "not a regular file"});
  // Files of /proc and the like report no size, or a wrong one: read those to their end, up to
  // a bound. Small files stay in memory: they travel inside the page's message.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= platform::kSmallBodyLimit) return read_to_end(fd.get(), kUnknownSizeLimit);
  auto body = platform::Body::copy_from_fd(fd.get(), static_cast<size_t>(size));
  // The copy leaves the file offset at 0; reading again gives a short file's bytes or the
  // system's error text.
  if (!body) return read_to_end(fd.get(), kUnknownSizeLimit);
  return body;
}

platform::Result<platform::Json> obx_write_file(Grants& grants, const platform::Body* raw_body,
                                                const RequestHeaders& headers) {
  std::optional<std::string> header = find_header(headers, "x-obx-path");
  if (!header) return platform::fail(std::string(kMissingPath));
  std::optional<std::string> path = decode_path_header(*header);
  if (!path) return platform::fail(std::string(kMissingPath));
  if (!raw_body) return platform::fail("expected raw bytes");
  auto allowed = require_allowed(grants, *path, Reach::kParent);
  if (!allowed) return std::move(allowed).take_error();
  auto written = write_file_atomic(*allowed, *raw_body);
  if (!written) return std::move(written).take_error();
  return platform::Json(nullptr);
}

platform::Result<platform::Json> obx_stat(Grants& grants, std::string_view path) {
  auto allowed = require_allowed(grants, path);
  if (!allowed) return std::move(allowed).take_error();
  struct stat st;
  if (::stat(allowed->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::Json(nullptr);
  platform::Json record = platform::Json::object();
  record["size"] = static_cast<uint64_t>(st.st_size);
  std::optional<double> mtime = mtime_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  record["mtime"] = mtime ? platform::Json(*mtime) : platform::Json(nullptr);
  return record;
}

platform::Result<platform::Json> obx_list_dir(Grants& grants, std::string_view path) {
  auto allowed = require_allowed(grants, path);
  if (!allowed) return std::move(allowed).take_error();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(allowed->c_str()), ::closedir);
  if (!dir) return errno_fail();
  std::vector<ListingEntry> entries;
  // A failing read of the listing ends it; what was read so far is answered.
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(ListingEntry{path_text(name), listed_as_folder(dir.get(), *entry)});
  }
  sort_listing_entries(entries);
  platform::Json out = platform::Json::array();
  for (ListingEntry& e : entries) {
    platform::Json record = platform::Json::object();
    record["name"] = std::move(e.name);
    record["dir"] = e.dir;
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::string> find_header(const RequestHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (platform::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> decode_path_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  auto out = platform::percent_decode(value, platform::BadEscape::kRefuse);
  if (!out || !is_utf8(*out)) return std::nullopt;
  return out;
}

std::string temp_file_name(std::string_view name, pid_t pid, long nanoseconds) {
  const std::string tail = std::to_string(pid) + "-" + std::to_string(nanoseconds) + ".tmp";
  std::string full = temp_prefix(name) + tail;
  // A name near the system's limit leaves no room for the additions.
  if (full.size() <= NAME_MAX) return full;
  return temp_prefix(name_hash(name)) + tail;
}

platform::Result<void> write_file_atomic(std::string_view path, const platform::Body& bytes,
                                         const AtomicWriteHooks& hooks) {
  std::optional<std::string_view> folder = parent_folder(path);
  if (!folder) return platform::fail("no folder");
  std::optional<std::string_view> name = final_component(path);
  // A text ending in "/" or "/." names a folder; the path parser would still find a name in it,
  // and the temporary file would be written beside that folder, outside it.
  if (!name || path.ends_with('/') || path.ends_with("/.")) return platform::fail("no file name");

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  long nanoseconds = hooks.nanoseconds.value_or(now.tv_sec < 0 ? 0 : now.tv_nsec);
  const std::string name_text = path_text(*name);
  remove_stale_temp_files(std::string(*folder), name_text);
  std::filesystem::path temp = std::filesystem::path(std::string(*folder)) /
                               temp_file_name(name_text, ::getpid(), nanoseconds);

  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write. O_EXCL: two
  // writes must never share one temporary file, nor may a write take over a file of that name.
  platform::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  auto fail_and_clean = [&](const IoError& error) -> platform::Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return io_fail(error);
  };
  // What stands at that name is not ours to remove.
  if (!fd) return io_fail(os_error(errno));
  if (auto e = write_body(fd.get(), bytes)) return fail_and_clean(*e);
  if (hooks.after_write) {
    if (auto e = hooks.after_write(temp)) return fail_and_clean(*e);
  }
  if (::fsync(fd.get()) != 0) return fail_and_clean(os_error(errno));
  if (::close(fd.release()) != 0) return fail_and_clean(os_error(errno));
  if (::rename(temp.c_str(), std::string(path).c_str()) != 0)
    return fail_and_clean(os_error(errno));
  return {};
}

std::optional<double> mtime_millis(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) return std::nullopt;
  // Seconds near the 64-bit limit overflow 64 bits once in milliseconds.
  __extension__ using Wide = __int128;
  Wide millis = static_cast<Wide>(seconds) * 1000 + nanoseconds / 1000000;
  return static_cast<double>(millis);
}

std::string lowercase_name(std::string_view utf8) {
  const UCaseMap* map = root_case_map();
  if (!map || utf8.size() > INT32_MAX / 4) return std::string(utf8);
  auto length = static_cast<int32_t>(utf8.size());
  std::string out(utf8.size() + 16, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(n));
    n = ucasemap_utf8ToLower(map, out.data(), n, utf8.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<size_t>(n));
  return out;
}

void sort_listing_entries(std::vector<ListingEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const ListingEntry& e : entries) keys.push_back(lowercase_name(e.name));
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    return keys[a] < keys[b];
  });
  std::vector<ListingEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace obx

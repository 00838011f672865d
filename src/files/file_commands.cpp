#include "files/file_commands.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "files/path_text.h"
#include "platform/base/ascii.h"
#include "platform/base/percent.h"
#include "platform/base/unique_fd.h"

namespace obx {
namespace {

constexpr std::string_view kMissingPath = "missing path";
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kUnknownSizeLimit = 64 << 20;

platform::Error io_fail(const IoError& e) {
  return platform::fail(io_error_text(e));
}
platform::Error errno_fail() {
  return io_fail(os_error(errno));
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
  // O_NONBLOCK: opening a FIFO must not wait for a writer that may never come.
  auto opened = open_granted(grants, path, O_RDONLY | O_NONBLOCK);
  if (!opened) return std::move(opened).take_error();
  if (!opened->fd) return io_fail(os_error(opened->errnum));
  const int fd = opened->fd.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_fail();
  // Regular files only: a device such as /dev/zero never ends, and a FIFO or a socket is no
  // file to read whole.
  if (S_ISDIR(st.st_mode)) return io_fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return io_fail(IoError{0, "not a regular file"});
  // Files of /proc and the like report no size, or a wrong one: read those to their end, up to
  // a bound. Small files stay in memory: they travel inside the page's message.
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= platform::kSmallBodyLimit) return read_to_end(fd, kUnknownSizeLimit);
  auto body = platform::Body::copy_from_fd(fd, static_cast<size_t>(size));
  // The copy leaves the file offset at 0; reading again gives a short file's bytes or the
  // system's error text.
  if (!body) return read_to_end(fd, kUnknownSizeLimit);
  return body;
}

platform::Result<platform::Json> obx_write_file(Grants& grants, const platform::Body* raw_body,
                                                const RequestHeaders& headers) {
  std::optional<std::string> header = find_header(headers, "x-obx-path");
  if (!header) return platform::fail(std::string(kMissingPath));
  std::optional<std::string> path = decode_path_header(*header);
  if (!path) return platform::fail(std::string(kMissingPath));
  if (!raw_body) return platform::fail("expected raw bytes");
  // The new file is made and renamed inside the folder the grant's walk opened.
  auto folder = open_granted(grants, *path, O_PATH | O_DIRECTORY, Reach::kParent);
  if (!folder) return std::move(folder).take_error();
  if (!folder->fd) return io_fail(os_error(folder->errnum));
  auto written = write_file_at(folder->fd.get(), *path, *raw_body);
  if (!written) return std::move(written).take_error();
  return platform::Json(nullptr);
}

platform::Result<platform::Json> obx_stat(Grants& grants, std::string_view path) {
  auto opened = open_granted(grants, path, O_PATH);
  if (!opened) return std::move(opened).take_error();
  struct stat st;
  if (!opened->fd || ::fstat(opened->fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return platform::Json(nullptr);
  platform::Json record = platform::Json::object();
  record["size"] = static_cast<uint64_t>(st.st_size);
  std::optional<double> mtime = mtime_millis(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  record["mtime"] = mtime ? platform::Json(*mtime) : platform::Json(nullptr);
  return record;
}

platform::Result<platform::Json> obx_list_dir(Grants& grants, std::string_view path) {
  auto opened = open_granted(grants, path, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::move(opened).take_error();
  if (!opened->fd) return io_fail(os_error(opened->errnum));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened->fd.get()), ::closedir);
  if (!dir) return errno_fail();
  opened->fd.release();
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

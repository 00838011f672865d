#include "protocol/site_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "assets.h"
#include "platform/base/huge_pages.h"
#include "platform/base/unique_fd.h"
#include "platform/base/url.h"
#include "protocol/site_files.h"

namespace obx {
namespace {

constexpr std::string_view kAccountPath = "/.shell/account.html";

}  // namespace

std::optional<std::string> read_site_file(const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string bytes;
  try {
    // Reserved first, so the advice comes before the resize touches the pages.
    bytes.reserve(static_cast<size_t>(st.st_size));
    platform::advise_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  // Read to the end, not to the reported size: files of /proc report none, and a file may grow
  // or shrink while it is read. Past the reported size, bytes go through a small chunk, so a
  // file that has kept its size costs no larger buffer.
  size_t got = 0;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const bool within = got < bytes.size();
    char* into = within ? bytes.data() + got : chunk.data();
    size_t room = within ? bytes.size() - got : chunk.size();
    ssize_t n = ::read(fd.get(), into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (within) {
      got += static_cast<size_t>(n);
      continue;
    }
    try {
      bytes.append(chunk.data(), static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
    got = bytes.size();
  }
  bytes.resize(got);
  return bytes;
}

SiteAnswer answer_site_request(const Site& site, std::string_view method, std::string_view uri,
                               SiteFileReader read) {
  SiteAnswer answer;
  for (const auto& [name, value] : site.headers) {
    if (valid_header(name, value)) answer.headers.emplace_back(name, value);
  }

  std::string_view path = platform::raw_uri_path(uri);
  if (path.empty()) path = "/";

  if (path == kAccountPath) {
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    answer.body = assets::account_html;
    return answer;
  }

  auto file = site_file_for_path(site.root, path);
  if (!file) {
    answer.status = 404;
    answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    answer.body = "Not found";
    return answer;
  }

  auto bytes = read(*file);
  if (!bytes) {
    answer.status = 500;
    return answer;
  }
  answer.headers.emplace_back("Content-Type", content_type_for(*file));
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Cache-Control", "no-cache");
  if (method != "HEAD") answer.body = std::move(*bytes);
  return answer;
}

}  // namespace obx

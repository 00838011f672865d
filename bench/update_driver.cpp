// One update through the updater component, timed step by step, for update_bench.mjs:
//   update_driver FEED_URL PUBKEY_BASE64 CURRENT_VERSION
// asks the feed, downloads and verifies the package (download_update), verifies the kept file
// once more on its own (the same key and signature code, so the check's own cost shows apart
// from the transfer), then installs it (install_update, which runs the pkexec first on PATH).
// Prints one JSON line: seconds per step and the memory figures from /proc/self/status.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base/unique_fd.h"
#include "platform/http/http_client.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Forgets the peak so far: writing 5 to clear_refs resets VmHWM to the current RSS.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

int fail(const std::string& step, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), text.c_str());
  return 1;
}

// The signature check alone on a file already on disk: streamed through the hasher for a
// prehashed signature, mapped whole for a legacy one, as download_update does.
platform::Result<void> verify_file(const std::string& pubkey, const std::string& signature,
                                   const std::filesystem::path& file) {
  auto key = platform::read_minisign_key(pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = platform::read_minisign_signature(signature);
  if (!sig) return std::move(sig).take_error();
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::fail("cannot open the package");
  if (sig->prehashed) {
    platform::MinisignHasher hasher;
    std::array<char, 1 << 16> buf;
    ssize_t n;
    while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0)
      hasher.update(std::string_view(buf.data(), size_t(n)));
    if (n < 0) return platform::fail("cannot read the package");
    return platform::verify_minisign_prehashed(*key, *sig, hasher.finish());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::fail("cannot stat the package");
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return platform::fail("cannot map the package");
  auto r = platform::verify_minisign(
      *key, *sig, std::string_view(static_cast<const char*>(p), size_t(st.st_size)));
  ::munmap(p, size_t(st.st_size));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FEED_URL PUBKEY_BASE64 CURRENT_VERSION\n", argv[0]);
    return 2;
  }
  platform::http_global_init();
  auto current = platform::parse_semver(argv[3]);
  if (!current) return fail("version", "not a semantic version");
  platform::UpdaterConfig config;
  config.feed_url = argv[1];
  config.pubkey = argv[2];
  config.current = *current;
  config.bundle_type = "deb";

  auto t = Clock::now();
  auto release = platform::feed_check(config);
  if (!release) return fail("feed", release.error());
  if (!*release) return fail("feed", "nothing newer offered");
  const double feed_s = seconds_since(t);

  reset_peak();
  const long rss_before = status_kib("VmRSS");
  t = Clock::now();
  auto package = platform::download_update(config, **release);
  if (!package) return fail("download", package.error());
  const double download_s = seconds_since(t);
  const long hwm_download = status_kib("VmHWM");

  // The page cache holds the file as it would after any download: both sides read it warm.
  reset_peak();
  t = Clock::now();
  if (auto v = verify_file(config.pubkey, (*release)->signature, package->file()); !v)
    return fail("verify", v.error());
  const double verify_s = seconds_since(t);
  const long hwm_verify = status_kib("VmHWM");

  reset_peak();
  t = Clock::now();
  if (auto i = platform::install_update(config, *package, "/nonexistent"); !i)
    return fail("install", i.error());
  const double install_s = seconds_since(t);
  const long hwm_install = status_kib("VmHWM");

  std::printf(
      "{\"feed_s\":%.6f,\"download_verify_s\":%.6f,\"verify_s\":%.6f,\"install_s\":%.6f,"
      "\"rss_before_kib\":%ld,\"hwm_download_kib\":%ld,\"hwm_verify_kib\":%ld,"
      "\"hwm_install_kib\":%ld}\n",
      feed_s, download_s, verify_s, install_s, rss_before, hwm_download, hwm_verify, hwm_install);
  return 0;
}

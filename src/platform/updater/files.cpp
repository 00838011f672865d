// The updater's shared file helpers: temporary places, private folders, the files in use.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/write_all.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

// Runs at exit through remove_live_files_at_exit. It removes every private folder still registered
// and unlinks every path still listed in g_fresh.
void remove_live_files() {
  {
    std::lock_guard lock(g_folders_mutex);
    std::error_code ec;
    for (const auto& f : g_folders) fs::remove_all(f.first, ec);
    g_folders.clear();
  }
  std::lock_guard lock(g_fresh_mutex);
  for (const auto& f : g_fresh) ::unlink(f.c_str());
  g_fresh.clear();
}

}  // namespace

namespace updater_parts {

std::string errno_text(int err) {
  return std::strerror(err);
}

// platform::write_all reports a failure as an errno value. A zero there means the write stopped
// without an error code.
Result<void> write_all(int fd, std::string_view bytes) {
  if (auto failed = platform::write_all(fd, bytes.data(), bytes.size()))
    return fail(*failed ? errno_text(*failed) : "the write made no progress");
  return {};
}

// Failure to open the folder is ignored. The sync is then skipped.
void sync_folder(const fs::path& folder) {
  // A rename lasts once its folder is synced.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

std::mutex g_folders_mutex;
// Allocated with new and never freed. The vector is therefore never destroyed during static
// destruction and is still usable by the atexit handler.
std::vector<std::pair<fs::path, UniqueFd>>& g_folders =
    *new std::vector<std::pair<fs::path, UniqueFd>>;  // guarded by g_folders_mutex

std::mutex g_fresh_mutex;
std::vector<fs::path>& g_fresh = *new std::vector<fs::path>;  // guarded by g_fresh_mutex

// call_once registers the exit handler a single time, however many folders are made.
void remove_live_files_at_exit() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { std::atexit(remove_live_files); });
}

// A link count of zero means the folder was removed between opening and locking it. Such a folder
// is not used.
bool lock_made(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// TMPDIR is used only when it is an absolute path. /tmp and /var/tmp always follow as fallbacks.
std::vector<std::string> temp_places() {
  std::vector<std::string> places;
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') places.push_back(t);
  places.push_back("/tmp");
  places.push_back("/var/tmp");
  places.resize(std::min<size_t>(places.size(), 3));
  return places;
}

// Returns the path of a folder made by mkdtemp and opened without following links. The folder
// stays open and locked while registered in g_folders. It returns nullopt when no place works.
std::optional<fs::path> make_private_folder() {
  remove_live_files_at_exit();
  for (const std::string& place : temp_places()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string tmpl = place + "/" + std::string(kFolderPrefix) + "XXXXXX";
      std::lock_guard lock(g_folders_mutex);
      // When mkdtemp fails in one place, the remaining attempts there are skipped and the next
      // place is tried.
      if (!mkdtemp(tmpl.data())) break;
      UniqueFd held(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (held && lock_made(held.get())) {
        g_folders.emplace_back(tmpl, std::move(held));
        return fs::path(tmpl);
      }
      ::rmdir(tmpl.c_str());
    }
  }
  return std::nullopt;
}

void remove_private_folder(const fs::path& folder) {
  std::lock_guard lock(g_folders_mutex);
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The lock goes after the folder.
  std::erase_if(g_folders, [&](const auto& f) { return f.first == folder; });
}

// Example: for /opt/app/tamsic this gives ".tamsic.new-". The name is hidden and sits beside the
// program; old_prefix gives ".tamsic.old-".
std::string fresh_prefix(const fs::path& program) {
  return "." + program.filename().string() + ".new-";
}
std::string old_prefix(const fs::path& program) {
  return "." + program.filename().string() + ".old-";
}

std::mutex g_aside_mutex;
std::optional<MovedAside>& g_aside = *new std::optional<MovedAside>;  // guarded by g_aside_mutex

}  // namespace updater_parts

}  // namespace platform

// The restart: the program ends the normal way and starts again from its recorded file.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/runtime/runtime.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"
#include "platform/webview/app.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

// Every descriptor above the standard three, so that nothing of this process reaches the next.
// Kernels before 5.11 lack close_range's flag: walk /proc/self/fd there.
void mark_descriptors_close_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(int(fd));
    }
    ::closedir(d);
  }
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// The restart's connection to the session bus, taken while the application is still
// registered: once its event loop has ended, it has none to give. Main thread only.
GDBusConnection* g_restart_bus = nullptr;

std::atomic<bool> g_restart_requested{false};
std::mutex g_restart_mutex;
fs::path g_restart_program;               // guarded by g_restart_mutex
std::vector<std::string> g_restart_args;  // guarded by g_restart_mutex

}  // namespace

bool is_within(const fs::path& file, const fs::path& folder) {
  const fs::path f = file.lexically_normal();
  fs::path d = folder.lexically_normal();
  if (!d.has_filename()) d = d.parent_path();
  auto [end, at] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  return end == d.end() && at != f.end();
}

void record_restart_target(std::vector<std::string> args) {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // The AppImage runtime passes APPIMAGE on to everything started from inside the image; it
  // names this program's file only when this program runs from the image's own folder.
  const char* image = std::getenv("APPIMAGE");
  const char* dir = std::getenv("APPDIR");
  if (image && *image == '/' && dir && *dir == '/' && !program.empty() &&
      is_within(program, fs::path(dir)))
    program = image;
  std::lock_guard lock(g_restart_mutex);
  g_restart_program = std::move(program);
  g_restart_args = std::move(args);
}

fs::path restart_program() {
  std::lock_guard lock(g_restart_mutex);
  return g_restart_program;
}

void restart_app() {
  g_restart_requested = true;
  on_main([] {
    GApplication* app = g_application_get_default();
    if (!g_restart_bus && app && g_application_get_is_registered(app))
      if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_restart_bus = G_DBUS_CONNECTION(g_object_ref(bus));
    // The same close as a termination request's, so every window saves what it keeps.
    App::get().quit_closing_windows();
  });
  // The caller's thread waits for the exit, which replaces the whole process.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void run_requested_restart() {
  if (!g_restart_requested) return;
  fs::path program;
  std::vector<std::string> args;
  {
    std::lock_guard lock(g_restart_mutex);
    program = g_restart_program;
    args = g_restart_args;
  }
  // The bus name and every other descriptor go with the old process.
  if (g_restart_bus) g_dbus_connection_close_sync(g_restart_bus, nullptr, nullptr);
  mark_descriptors_close_on_exec();
  std::string first = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(first.data());
  argv.push_back(nullptr);
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Failed to restart %s: %s\n", program.c_str(), std::strerror(errno));
  // A new file that cannot start gives way to the old one, which starts instead.
  std::optional<fs::path> old;
  {
    std::lock_guard lock(g_aside_mutex);
    if (g_aside && g_aside->program == program) old = g_aside->old;
  }
  if (old && ::rename(old->c_str(), program.c_str()) == 0) {
    sync_folder(program.parent_path());
    std::fprintf(stderr, "Starting the previous %s again\n", program.c_str());
    std::fflush(stderr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "Failed to restart %s: %s\n", program.c_str(), std::strerror(errno));
  }
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace platform

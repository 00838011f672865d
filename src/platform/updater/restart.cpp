// The restart: the program ends the normal way and starts again from its recorded file.
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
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

// What the watcher of a restart uses, all made before the fork.
struct Watch {
  const char* program = nullptr;
  const char* old = nullptr;
  std::string folder_text;
  const char* folder = nullptr;
  char** argv = nullptr;
  int watch = -1;     // this end of the socket the new program says it is up on
  int old_lock = -1;  // the lock on the old file, which keeps a sweep away while the watch lasts
  pid_t parent = -1;  // the new program, once this process has started it
  int pidfd = -1;     // the same process, where the kernel has such descriptors
  long long bound_ms = 0;
  std::string restoring;
  std::string not_restored;
  std::string not_started;
};

// What the new program, or the old process that could not start it, tells the watcher.
constexpr char kUp = 'u';
constexpr char kNotStarted = 'x';

// The socket the new program says it is up on, taken from the environment at start.
std::atomic<int> g_watch{-1};

void say(const std::string& text) {
  (void)!::write(2, text.data(), text.size());
}

long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Whether `fd` and the entry `path` are the same file.
bool same_file(int fd, const char* path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path, &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// Closes every descriptor above the standard three but those in `keep` (-1: none).
void close_all_but(std::array<int, 3> keep) {
  // Sorted by hand: no library call that might take a lock.
  for (size_t i = 1; i < keep.size(); ++i)
    for (size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  auto close_from = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::close_range(from, to, 0) == 0) return;
    for (unsigned fd = from; fd <= to && fd < 65536; ++fd) ::close(int(fd));
  };
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < int(from)) continue;
    close_from(from, unsigned(fd) - 1);
    from = unsigned(fd) + 1;
  }
  close_from(from, ~0U);
}

// Waits until `fd` is readable or `ms` have passed; 0 only looks.
bool readable_within(int fd, long long ms) {
  const long long end = now_ms() + ms;
  while (true) {
    const long long left = std::max(0LL, end - now_ms());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The watcher, forked from the old process that then becomes the new program. It keeps the old
// file until the new program says it is up, then removes it; when the new program ends before
// that, or has not got there within the bound, it ends that program, puts the old file back over
// the program's path and starts it with the same arguments. A program that could not be started
// at all says so, and the old process puts the old file back itself. System calls only: the
// process it was forked from had threads.
[[noreturn]] void watch_new_program(const Watch& w, int theirs) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::close(theirs);
  close_all_but({w.watch, w.old_lock, w.pidfd});
  const int pidfd = w.pidfd;
  bool up = false;
  const long long end = now_ms() + w.bound_ms;
  while (true) {
    const long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p[2] = {{w.watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(p, pidfd >= 0 ? 2 : 1, int(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Its word first: a program that said it is up and then ended is not taken back.
    if (p[0].revents) {
      char c = 0;
      const ssize_t r = ::read(w.watch, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r == 1 && c == kNotStarted) ::_exit(0);
      up = r == 1 && c == kUp;
      break;
    }
    if (pidfd >= 0 && p[1].revents) break;
  }
  if (up) {
    if (w.old_lock >= 0 && same_file(w.old_lock, w.old)) ::unlink(w.old);
    ::_exit(0);
  }
  // A program that never said it is up may still run: it ends before the old one starts, which
  // would hand over to it as the running instance otherwise.
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    (void)readable_within(pidfd, 10000);
  } else if (!readable_within(w.watch, 0)) {
    // Without such descriptors, an open socket is what says the program still runs.
    ::kill(w.parent, SIGKILL);
    (void)readable_within(w.watch, 10000);
  }
  if ((w.old_lock >= 0 && !same_file(w.old_lock, w.old)) || ::rename(w.old, w.program) != 0) {
    say(w.not_restored);
    ::_exit(1);
  }
  const int dir = ::open(w.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  say(w.restoring);
  ::execv(w.program, w.argv);
  say(w.not_started);
  ::_exit(1);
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
  if (args.empty()) args.push_back(program.string());
  // The bus name goes with the old process.
  if (g_restart_bus) g_dbus_connection_close_sync(g_restart_bus, nullptr, nullptr);
  std::optional<fs::path> old;
  int old_lock = -1;
  {
    std::lock_guard lock(g_aside_mutex);
    if (g_aside && g_aside->program == program) {
      old = g_aside->old;
      old_lock = g_aside->lock.get();
    }
  }
  if (old && !program.empty()) start_replaced_program(program, *old, old_lock, args, kUpBound);
  mark_descriptors_close_on_exec();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "Failed to restart %s: %s\n", program.c_str(), std::strerror(errno));
  std::fflush(stderr);
  ::_exit(1);
}

void start_replaced_program(const fs::path& program, const fs::path& old, int old_lock,
                            std::vector<std::string> args, std::chrono::milliseconds bound) {
  // Every descriptor of this process stays behind, but the socket the new program says it is up
  // on.
  mark_descriptors_close_on_exec();
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Everything the watcher needs is made now: after the fork it may only make system calls.
  Watch w;
  w.program = program.c_str();
  w.old = old.c_str();
  w.folder_text = program.parent_path().string();
  w.folder = w.folder_text.c_str();
  w.argv = argv.data();
  w.old_lock = old_lock;
  w.parent = ::getpid();
  // Refers to this process, which becomes the new program, and to no other: a pid may be
  // taken again once its process has gone.
  UniqueFd self(int(::syscall(SYS_pidfd_open, w.parent, 0)));
  w.pidfd = self.get();
  w.bound_ms = bound.count();
  w.restoring = "Starting the previous " + program.string() + " again\n";
  w.not_restored = "Cannot put the previous " + program.string() + " back\n";
  w.not_started = "Failed to restart the previous " + program.string() + "\n";

  int pair[2] = {-1, -1};
  pid_t watcher = -1;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    w.watch = pair[0];
    // The new program's end, the one descriptor it inherits; it says where in its environment.
    ::fcntl(pair[1], F_SETFD, 0);
    const std::string prefix = std::string(kWatchVariable) + "=";
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with(prefix)) env_text.emplace_back(*e);
    env_text.push_back(prefix + std::to_string(pair[1]));
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Twice, so that the watcher is no child of the new program, which would never reap it.
    watcher = ::fork();
    if (watcher == 0) {
      if (::_Fork() == 0) watch_new_program(w, pair[1]);
      ::_exit(0);
    }
    if (watcher > 0)
      while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
      }
    ::close(pair[0]);
    if (watcher < 0) {
      ::close(pair[1]);
      pair[1] = -1;
    }
  }
  if (watcher > 0) {
    ::execve(program.c_str(), argv.data(), envp.data());
  } else {
    // No watcher: the new program starts as it would without an old file.
    std::fprintf(stderr, "Cannot watch the restart of %s: %s\n", program.c_str(),
                 std::strerror(errno));
    ::execv(program.c_str(), argv.data());
  }
  const int err = errno;
  std::fprintf(stderr, "Failed to restart %s: %s\n", program.c_str(), std::strerror(err));
  // This process puts the old file back itself: the watcher leaves it alone.
  if (pair[1] >= 0) {
    (void)::send(pair[1], &kNotStarted, 1, MSG_NOSIGNAL);
    ::close(pair[1]);
  }
  // A new file that cannot start gives way to the old one, which starts instead.
  if (::rename(old.c_str(), program.c_str()) == 0) {
    sync_folder(program.parent_path());
    std::fprintf(stderr, "Starting the previous %s again\n", program.c_str());
    std::fflush(stderr);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "Failed to restart %s: %s\n", program.c_str(), std::strerror(errno));
  }
  std::fflush(stderr);
  ::_exit(1);
}

void take_restart_watch() {
  const char* text = std::getenv(kWatchVariable);
  if (!text) return;
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  const bool number = end != text && *end == '\0' && fd > 2 && fd < INT_MAX;
  // Not for the programs this one starts.
  ::unsetenv(kWatchVariable);
  struct stat st {};
  if (!number || ::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
  g_watch.store(int(fd));
}

void report_program_up(const fs::path& program) {
  const int fd = g_watch.exchange(-1);
  if (fd >= 0) {
    (void)::send(fd, &kUp, 1, MSG_NOSIGNAL);
    ::close(fd);
  }
  // Old files that no restart waits on any more: a watcher that holds one removes it itself.
  if (!program.empty()) sweep_old_files(program);
}

}  // namespace platform

#include "platform/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/json_strict.h"
#include "platform/base/small_file.h"
#include "platform/base/unique_fd.h"
#include "platform/base/url.h"
#include "platform/base/write_all.h"
#include "platform/http/http_client.h"
#include "platform/runtime/runtime.h"
#include "platform/updater/minisign.h"
#include "platform/webview/app.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKinds[] = {"deb", "rpm", "appimage", "msi", "nsis"};

std::string user_agent(const SemVer& current) {
  return "tamsic-updater/" + current.text();
}

// A peer that connects nowhere or stops sending ends either call.
HttpOptions http_options(const UpdaterConfig& config) {
  HttpOptions o;
  o.user_agent = user_agent(config.current);
  o.total_timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::seconds(30);
  o.stall_limit = std::chrono::seconds(60);
  o.max_redirects = 10;
  o.https_only = true;
  o.ca_bundle = config.ca_bundle;
  return o;
}

// The feed is small: it gets an overall deadline, or a peer sending a byte now and then would
// keep the updater busy for the whole session.
HttpOptions feed_options(const UpdaterConfig& config) {
  HttpOptions o = http_options(config);
  o.total_timeout = config.limits.feed_deadline;
  return o;
}

// No overall limit for a package: a large one on a slow line may take long, but it must keep
// moving at some lowest rate.
HttpOptions download_options(const UpdaterConfig& config) {
  HttpOptions o = http_options(config);
  o.lowest_rate = config.limits.lowest_rate;
  o.rate_window = config.limits.rate_window;
  return o;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The running version for the address: '+' and every byte that is a control character or not
// ASCII percent-encoded, nothing else.
std::string encode_version(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c == '+' || c < 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), 'T' and 'Z' in either case.
Result<void> check_rfc3339(const std::string& s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  bool shape = s.size() >= 20 && digits(0, 4) && s[4] == '-' && digits(5, 2) && s[7] == '-' &&
               digits(8, 2) && (s[10] == 'T' || s[10] == 't') && digits(11, 2) && s[13] == ':' &&
               digits(14, 2) && s[16] == ':' && digits(17, 2);
  size_t at = 19;
  if (shape && at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    shape = at > start;
  }
  if (shape) {
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z'))
      shape = at + 1 == s.size();
    else
      shape = at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && digits(at + 1, 2) &&
              s[at + 3] == ':' && digits(at + 4, 2);
  }
  if (!shape) return fail("input is not an RFC 3339 date-time");
  GDateTime* t = g_date_time_new_from_iso8601(s.c_str(), nullptr);
  if (!t) return fail("the date or time is out of range");
  g_date_time_unref(t);
  return {};
}

Result<std::string> string_field(const Json& obj, const char* key) {
  const auto& v = obj.at(key);
  if (!v.is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> optional_string_field(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj.at(key).is_null()) return std::optional<std::string>();
  auto s = string_field(obj, key);
  if (!s) return std::move(s).take_error();
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> url_field(const Json& obj, const char* key) {
  auto s = string_field(obj, key);
  if (!s) return s;
  auto u = parse_url(*s);
  if (!u) return fail(std::string("invalid value for `") + key + "`: " + u.error());
  return u->text();
}

struct Entry {
  std::string url;
  std::string signature;
};

Result<Entry> read_entry(const Json& obj, const std::string& where) {
  if (!obj.is_object()) return fail("invalid type for " + where + ": expected an object");
  for (const char* key : {"url", "signature"})
    if (!obj.contains(key)) return fail(std::string("missing field `") + key + "` in " + where);
  auto url = url_field(obj, "url");
  if (!url) return std::move(url).take_error();
  auto sig = string_field(obj, "signature");
  if (!sig) return std::move(sig).take_error();
  return Entry{std::move(*url), std::move(*sig)};
}

constexpr std::string_view kFolderPrefix = "tamsic-update-";

// Package folders that exist now, each with the lock that keeps a start's sweep away from it. A
// download runs on a thread that a quit does not wait for, so what it leaves goes when the
// process exits. These lists are never destroyed: such a thread may still use them then.
std::mutex g_folders_mutex;
std::vector<std::pair<fs::path, UniqueFd>>& g_folders =
    *new std::vector<std::pair<fs::path, UniqueFd>>;  // guarded by g_folders_mutex

// Files being written in a program's place. The writing thread is not waited for either.
std::mutex g_fresh_mutex;
std::vector<fs::path>& g_fresh = *new std::vector<fs::path>;  // guarded by g_fresh_mutex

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

void remove_live_files_at_exit() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { std::atexit(remove_live_files); });
}

// Takes the lock of something just made, for as long as it is in use. A sweep removes only what
// it can lock; one that came between the making and the lock has removed it (no links left).
bool lock_made(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The usual temporary places, in the order a package folder is tried in.
std::vector<std::string> temp_places() {
  std::vector<std::string> places;
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') places.push_back(t);
  places.push_back("/tmp");
  places.push_back("/var/tmp");
  places.resize(std::min<size_t>(places.size(), 3));
  return places;
}

// A private folder of mode 0700 in the first of the usual temporary places that works, locked.
std::optional<fs::path> make_private_folder() {
  remove_live_files_at_exit();
  for (const std::string& place : temp_places()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string tmpl = place + "/" + std::string(kFolderPrefix) + "XXXXXX";
      std::lock_guard lock(g_folders_mutex);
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

// Whether `name` is `prefix` and six characters of mkstemp's alphabet.
bool made_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + long(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Removes the entry `name` of the folder `dir` when it is this user's own, of the type `type`
// (a folder: with the files in it), not a link, and nobody holds its lock.
void remove_if_unlocked(int dir, const char* name, mode_t type) {
  struct stat seen {};
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || (seen.st_mode & S_IFMT) != type ||
      seen.st_uid != ::geteuid())
    return;
  const int kind = type == S_IFDIR ? O_DIRECTORY : 0;
  UniqueFd fd(
      ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | kind));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev)
    return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // in use
  // Still the entry that was locked, not one made again under its name.
  struct stat now {};
  if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev)
    return;
  if (type != S_IFDIR) {
    ::unlinkat(dir, name, 0);
    return;
  }
  // A package folder holds files only; anything else in it keeps it.
  if (DIR* d = ::fdopendir(::dup(fd.get()))) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") ::unlinkat(fd.get(), e->d_name, 0);
    }
    ::closedir(d);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Every entry of `folder` whose name `matches`, removed when unlocked.
void sweep_folder(const fs::path& folder, const std::function<bool(std::string_view)>& matches,
                  mode_t type) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (struct dirent* e = ::readdir(d))
      if (matches(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const auto& n : names) remove_if_unlocked(dir.get(), n.c_str(), type);
}

// The names of what a replacement of `program` makes beside it.
std::string fresh_prefix(const fs::path& program) {
  return "." + program.filename().string() + ".new-";
}
std::string old_prefix(const fs::path& program) {
  return "." + program.filename().string() + ".old-";
}

std::string errno_text(int err) {
  return std::strerror(err);
}

Result<void> write_all(int fd, std::string_view bytes) {
  if (auto failed = platform::write_all(fd, bytes.data(), bytes.size()))
    return fail(*failed ? errno_text(*failed) : "the write made no progress");
  return {};
}

// A whole file mapped read-only, for checks that need every byte at once.
class Mapped {
 public:
  explicit Mapped(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    size_ = size_t(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = p;
    ok_ = true;
  }
  ~Mapped() {
    if (data_) ::munmap(data_, size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return ok_; }
  std::string_view bytes() const {
    return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

// Child processes: GLib's subprocesses, which close every descriptor above 2 in the child and
// look the program up on PATH.
struct Run {
  bool started = false;
  std::string start_error;
  int status = -1;  // exit status; -1 when killed by a signal
  std::string out;
};

void reserve_wiping(std::string& s, size_t need) {
  if (s.capacity() >= need) return;
  std::string bigger;
  bigger.reserve(std::max(need, 2 * s.capacity()));
  bigger.append(s);
  wipe_secret(s);
  s.swap(bigger);
}

// Captured output may be a password: it starts on the heap, so that moving it hands the buffer
// over instead of copying the bytes out of a string's inline buffer.
constexpr size_t kCaptureStart = 256;

// Writes `input` to the child and reads its output (when `out_stream` is given) through buffers
// of our own, wiped: either may be a password, and GLib's own buffers would keep it in freed
// memory. False when the child stopped reading its input early.
bool exchange(GOutputStream* in_stream, std::string_view input, GInputStream* out_stream,
              std::string& out) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // A child that closes its input early gives EPIPE here, not a signal that ends the shell.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  int in_fd = g_unix_output_stream_get_fd(G_UNIX_OUTPUT_STREAM(in_stream));
  int out_fd = out_stream ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out_stream)) : -1;
  for (int fd : {in_fd, out_fd})
    if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto close_input = [&] {
    (void)g_output_stream_close(in_stream, nullptr, nullptr);
    in_fd = -1;
  };
  if (input.empty()) close_input();
  if (out_stream) reserve_wiping(out, kCaptureStart);
  bool taken = true;
  size_t written = 0;
  std::array<char, 4096> buf;
  while (in_fd >= 0 || out_fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    const nfds_t at_in = in_fd >= 0 ? n++ : 2;
    if (at_in < 2) fds[at_in] = {in_fd, POLLOUT, 0};
    const nfds_t at_out = out_fd >= 0 ? n++ : 2;
    if (at_out < 2) fds[at_out] = {out_fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (at_in < 2 && fds[at_in].revents) {
      const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += size_t(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) taken = false;
      if (!taken || written == input.size()) close_input();
    }
    if (at_out < 2 && fds[at_out].revents) {
      const ssize_t r = ::read(out_fd, buf.data(), buf.size());
      if (r > 0) {
        reserve_wiping(out, out.size() + size_t(r));
        out.append(buf.data(), size_t(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_fd = -1;
      }
    }
  }
  sodium_memzero(buf.data(), buf.size());
  if (in_fd >= 0) close_input();
  if (!taken) {
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return taken;
}

Run run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input,
             bool capture) {
  Run r;
  std::vector<const char*> args;
  for (auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GSubprocessFlags flags = GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE);
  if (capture) flags = GSubprocessFlags(flags | G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  GError* err = nullptr;
  GSubprocess* p = g_subprocess_newv(args.data(), flags, &err);
  if (!p) {
    r.start_error = err ? err->message : "cannot start " + argv[0];
    g_clear_error(&err);
    return r;
  }
  r.started = true;
  if (!exchange(g_subprocess_get_stdin_pipe(p), input.value_or(""),
                capture ? g_subprocess_get_stdout_pipe(p) : nullptr, r.out)) {
    // The input could not be written (the tool closed its input early, say): wait anyway.
    r.start_error = "cannot talk to " + argv[0];
    r.started = false;
  }
  g_subprocess_wait(p, nullptr, nullptr);
  if (g_subprocess_get_if_exited(p)) r.status = g_subprocess_get_exit_status(p);
  g_object_unref(p);
  return r;
}

// The Version of a Debian package's control member must be newer than the running version:
// a signed older package must not install through a missing `version:` in its comment. Read
// from the sealed bytes, the ones that are installed.
Result<void> check_deb_newer(const Package& package, const SemVer& current) {
  Run field = run_tool({"dpkg-deb", "--field", package.sealed_path(), "Version"}, "", true);
  if (!field.started) return fail("cannot read the package's version: " + field.start_error);
  std::string version = field.out;
  while (!version.empty() && (version.back() == '\n' || version.back() == ' ')) version.pop_back();
  if (field.status != 0 || version.empty()) return fail("cannot read the package's version");
  Run cmp =
      run_tool({"dpkg", "--compare-versions", version, "gt", debian_version(current)}, "", false);
  if (!cmp.started) return fail("cannot compare the package's version: " + cmp.start_error);
  if (cmp.status != 0)
    return fail("the package's version " + version + " is not newer than the running version " +
                current.text());
  return {};
}

std::string not_the_verified_bytes() {
  return "the package that root read is not the one whose signature was checked; nothing was "
         "installed";
}

// Installs with the package tool: pkexec; then a password from zenity or kdialog for sudo -S;
// then plain sudo. A root that read other bytes than the verified ones ends the attempts.
Result<void> install_with_tool(const std::string& tool, const std::string& option,
                               const Package& package) {
  Run pk = run_tool(privileged_install({"pkexec"}, tool, option, package), "", false);
  if (pk.started && pk.status == 0) return {};
  if (pk.started && pk.status == kNotTheVerifiedBytes) return fail(not_the_verified_bytes());

  Run z = run_tool({"zenity", "--password", "--title=Authentication Required",
                    "--text=Enter your password to install the update:"},
                   "", true);
  const bool zenity_gave = z.started && z.status == 0;
  // Made in place either way, so that a password in its output is never moved.
  Run k = zenity_gave
              ? Run{}
              : run_tool({"kdialog", "--password", "Enter your password to install the update:"},
                         "", true);
  // The password stays in the buffer its dialog's output was read into, which is wiped whole
  // afterwards: a copy, or a move of a short string, would leave its bytes behind.
  std::string* password = zenity_gave ? &z.out : k.started && k.status == 0 ? &k.out : nullptr;
  if (password) password_from_output(*password);
  std::optional<Run> with_password;
  if (password && !password->empty()) {
    reserve_wiping(*password, password->size() + 1);
    *password += '\n';
    with_password.emplace(
        run_tool(privileged_install({"sudo", "-S"}, tool, option, package), *password, false));
  }
  wipe_secret(z.out);
  wipe_secret(k.out);
  if (with_password) {
    if (!with_password->started) return fail(with_password->start_error);
    if (with_password->status == 0) return {};
    if (with_password->status == kNotTheVerifiedBytes) return fail(not_the_verified_bytes());
  }
  Run s = run_tool(privileged_install({"sudo"}, tool, option, package), "", false);
  if (!s.started) return fail(s.start_error);
  if (s.status == 0) return {};
  if (s.status == kNotTheVerifiedBytes) return fail(not_the_verified_bytes());
  return fail("Failed to install package");
}

std::string too_large_entry() {
  return "the AppImage in the archive is larger than " + std::to_string(kPackageCap) + " bytes";
}

std::string archive_failure(struct archive* a) {
  return archive_error_string(a) ? archive_error_string(a) : "cannot read the archive";
}

// A small package can unpack to terabytes of zeros; reading stops at kUnpackCap.
Result<void> check_unpacked(struct archive* a) {
  if (archive_filter_bytes(a, 0) > la_int64_t(kUnpackCap))
    return fail("the archive unpacks to more than " + std::to_string(kUnpackCap) + " bytes");
  return {};
}

// Reads past an entry's data here, a block at a time: the next header would skip it in one go,
// however much there is.
Result<void> skip_archive_entry(struct archive* a) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    if (auto c = check_unpacked(a); !c) return c;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail(archive_failure(a));
  }
}

// The entry's data at its offsets (holes stay holes), at most kPackageCap bytes in all, and the
// file as long as the entry says, a hole at its end included.
Result<void> write_archive_entry(struct archive* a, struct archive_entry* entry, int fd) {
  const bool sized = archive_entry_size_is_set(entry);
  const la_int64_t declared = archive_entry_size(entry);
  const la_int64_t cap = la_int64_t(kPackageCap);
  if (sized && (declared < 0 || declared > cap)) return fail(too_large_entry());
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    if (auto c = check_unpacked(a); !c) return c;
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail(archive_failure(a));
    if (offset < 0 || size > kPackageCap || offset > cap - la_int64_t(size))
      return fail(too_large_entry());
    if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno_text(errno));
    if (auto w = write_all(fd, std::string_view(static_cast<const char*>(buf), size)); !w) return w;
  }
  if (sized && ::ftruncate(fd, declared) != 0) return fail(errno_text(errno));
  return {};
}

// What was written in the program's place must be able to start, or the shell could not be
// started again.
Result<void> check_starts_like_a_program(int fd, std::string_view what) {
  char head[4] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) return fail(errno_text(errno));
  if (!starts_like_a_program(std::string_view(head, size_t(n))))
    return fail(std::string(what) +
                " is not a program: it begins neither with an ELF header nor with \"#!\"");
  return {};
}

Result<void> copy_file_into(const fs::path& from, int fd) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(errno_text(errno));
  std::array<char, 1 << 16> buf;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return {};
    if (auto w = write_all(fd, std::string_view(buf.data(), size_t(n))); !w) return w;
  }
}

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

void sync_folder(const fs::path& folder) {
  // A rename lasts once its folder is synced.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// The old file of a replaced program, beside it until the program has started again.
struct MovedAside {
  fs::path program;
  fs::path old;
  UniqueFd lock;  // on the old file, which keeps a sweep away; it goes with an exec
};
std::mutex g_aside_mutex;
std::optional<MovedAside>& g_aside = *new std::optional<MovedAside>;  // guarded by g_aside_mutex

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) s += kAlphabet[size_t(g_random_int_range(0, int(kAlphabet.size())))];
  return s;
}

// Renames `fresh` over `program`; the old file stays beside it as moved aside. A hard link keeps
// the program's name taken throughout; where there are none (a FAT stick), the old file is moved
// first.
Result<void> put_in_place(const fs::path& program, const fs::path& fresh) {
  std::lock_guard lock(g_aside_mutex);
  // An old file kept by an earlier replacement is older than the one replaced now.
  if (g_aside && g_aside->program == program) {
    ::unlink(g_aside->old.c_str());
    g_aside.reset();
  }
  UniqueFd held(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!held) return fail(errno_text(errno));
  // Whoever else holds it keeps a sweep away as well.
  (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  fs::path old;
  for (int attempt = 0; attempt < 8 && old.empty(); ++attempt) {
    fs::path name = program.parent_path() / (old_prefix(program) + random_suffix());
    if (::link(program.c_str(), name.c_str()) == 0)
      old = std::move(name);
    else if (errno != EEXIST)
      break;
  }
  if (!old.empty()) {
    if (::rename(fresh.c_str(), program.c_str()) != 0) {
      const int err = errno;
      ::unlink(old.c_str());
      return fail(errno_text(err));
    }
  } else {
    fs::path name = program.parent_path() / (old_prefix(program) + random_suffix());
    if (::renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0)
      return fail(errno_text(errno));
    if (::rename(fresh.c_str(), program.c_str()) != 0) {
      const int err = errno;
      ::rename(name.c_str(), program.c_str());
      return fail(errno_text(err));
    }
    old = std::move(name);
  }
  g_aside = MovedAside{program, std::move(old), std::move(held)};
  return {};
}

// The restart's connection to the session bus, taken while the application is still
// registered: once its event loop has ended, it has none to give. Main thread only.
GDBusConnection* g_restart_bus = nullptr;

std::atomic<bool> g_restart_requested{false};
std::mutex g_restart_mutex;
fs::path g_restart_program;               // guarded by g_restart_mutex
std::vector<std::string> g_restart_args;  // guarded by g_restart_mutex

}  // namespace

std::string read_bundle_type(const std::optional<fs::path>& resource_folder) {
  if (!resource_folder) return "unknown";
  auto text = read_small_file(*resource_folder / "bundle-type");
  if (!text) return "unknown";
  std::string kind = *text;
  if (!kind.empty() && kind.back() == '\n') kind.pop_back();
  for (auto k : kKinds)
    if (kind == k) return kind;
  return "unknown";
}

Result<std::string> feed_address(std::string_view feed_url, const SemVer& current,
                                 std::string_view bundle_type) {
  auto url = parse_url(feed_url);
  if (!url) return std::move(url).take_error();
  std::string s = url->text();
  const std::string version = encode_version(current.text());
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", "linux"},
      {"%7B%7Barch%7D%7D", "x86_64"},
      {"%7B%7Bbundle_type%7D%7D", bundle_type},
      {"{{current_version}}", version},
      {"{{target}}", "linux"},
      {"{{arch}}", "x86_64"},
      {"{{bundle_type}}", bundle_type},
  };
  for (auto& [from, to] : fills) replace_all(s, from, to);
  auto again = parse_url(s);
  if (!again) return std::move(again).take_error();
  return again->text();
}

Result<std::optional<Release>> read_feed(std::string_view body, const SemVer& current,
                                         std::string_view bundle_type) {
  // A release is three levels deep and holds a few dozen values; a feed of brackets or of
  // countless small values must not take many times its size in memory.
  auto json = parse_json_strict(body, {.max_depth = kFeedDepth, .max_values = kFeedValues});
  if (!json) return std::move(json).take_error();
  const Json& obj = *json;
  if (!obj.is_object()) return fail("invalid type: expected a release object");

  const bool has_version = obj.contains("version");
  if (has_version && obj.contains("name")) return fail("duplicate field `version`");
  if (!has_version && !obj.contains("name")) return fail("missing field `version`");
  auto version_text = string_field(obj, has_version ? "version" : "name");
  if (!version_text) return std::move(version_text).take_error();
  auto version = parse_semver(strip_v(*version_text));
  if (!version) return fail("invalid value for `version`: not a semantic version");

  Release release;
  release.version = version->text();
  auto notes = optional_string_field(obj, "notes");
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);
  auto date = optional_string_field(obj, "pub_date");
  if (!date) return std::move(date).take_error();
  if (*date) {
    if (auto ok = check_rfc3339(**date); !ok)
      return fail("invalid value for `pub_date`: " + ok.error());
    release.pub_date = std::move(*date);
  }

  if (obj.contains("platforms")) {
    const Json& platforms = obj.at("platforms");
    if (!platforms.is_object()) return fail("invalid type for `platforms`: expected an object");
    for (auto it = platforms.begin(); it != platforms.end(); ++it) {
      auto e = read_entry(it.value(), "`platforms." + it.key() + "`");
      if (!e) return std::move(e).take_error();
    }
    std::vector<std::string> keys;
    if (bundle_type != "unknown") keys.push_back("linux-x86_64-" + std::string(bundle_type));
    keys.push_back("linux-x86_64");
    const std::string* found = nullptr;
    for (auto& k : keys)
      if (platforms.contains(k)) {
        found = &k;
        break;
      }
    if (!found) {
      std::string names;
      for (auto& k : keys) names += (names.empty() ? "" : ", ") + k;
      return fail("None of the fallback platforms `" + names +
                  "` were found in the response `platforms` object");
    }
    auto e = read_entry(platforms.at(*found), *found);
    release.url = std::move(e->url);
    release.signature = std::move(e->signature);
  } else {
    if (!obj.contains("url")) return fail("the `url` field was not set on the updater response");
    auto url = url_field(obj, "url");
    if (!url) return std::move(url).take_error();
    if (!obj.contains("signature"))
      return fail("the `signature` field was not set on the updater response");
    auto sig = string_field(obj, "signature");
    if (!sig) return std::move(sig).take_error();
    release.url = std::move(*url);
    release.signature = std::move(*sig);
  }

  if (compare_semver_with_build(*version, current) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

Result<std::optional<Release>> feed_check(const UpdaterConfig& config) {
  auto address = feed_address(config.feed_url, config.current, config.bundle_type);
  if (!address) return std::move(address).take_error();
  HttpClient client(feed_options(config));
  HttpRequest request;
  request.url = *address;
  request.headers.push_back({"Accept", "application/json"});
  auto response = http_request(client, std::move(request));
  if (!response) return std::move(response).take_error();
  const long status = response->status();
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status > 299)
    return fail("Could not fetch a valid release JSON from the remote");
  auto body = read_body_capped(*response, kFeedCap);
  if (!body) return std::move(body).take_error();
  return read_feed(*body, config.current, config.bundle_type);
}

Package::Package(Package&& o) noexcept
    : folder_(std::exchange(o.folder_, {})),
      file_(std::exchange(o.file_, {})),
      sealed_(std::move(o.sealed_)),
      blake2b_(o.blake2b_),
      size_(std::exchange(o.size_, 0)) {}

Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    Package gone(std::move(*this));
    folder_ = std::exchange(o.folder_, {});
    file_ = std::exchange(o.file_, {});
    sealed_ = std::move(o.sealed_);
    blake2b_ = o.blake2b_;
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Package::~Package() {
  if (!folder_.empty()) remove_private_folder(folder_);
}

std::string Package::sealed_path() const {
  if (!sealed_) return {};
  // Through this process's own entry: other processes open it by the same path.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed_.get());
}

std::string Package::digest() const {
  std::array<char, 2 * 64 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), blake2b_.data(), blake2b_.size());
  return hex.data();
}

Result<void> Package::seal() {
  UniqueFd in(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("the downloaded package is not a file");
  UniqueFd mem(::memfd_create("tamsic-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return fail(errno_text(errno));
  std::array<char, 1 << 16> buf;
  size_t total = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    total += size_t(n);
    if (total > kPackageCap)
      return fail("the update package is larger than " + std::to_string(kPackageCap) + " bytes");
    if (auto w = write_all(mem.get(), std::string_view(buf.data(), size_t(n))); !w) return w;
  }
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return fail("cannot seal the package: " + errno_text(errno));
  // Taken after the seal: what was written before it is not what counts.
  Mapped whole(mem.get());
  if (!whole.ok()) return fail("cannot read the sealed package");
  MinisignHasher hasher;
  hasher.update(whole.bytes());
  blake2b_ = hasher.finish();
  size_ = whole.bytes().size();
  sealed_ = std::move(mem);
  return {};
}

Result<Package> package_from_bytes(std::string_view bytes, std::string_view extension) {
  auto folder = make_private_folder();
  if (!folder) return fail("failed to create temporary directory");
  Package p;
  p.folder_ = *folder;
  p.file_ = *folder / ("package." + std::string(extension));
  UniqueFd fd(::open(p.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return std::move(w).take_error();
  if (auto s = p.seal(); !s) return std::move(s).take_error();
  return p;
}

Result<Package> download_update(const UpdaterConfig& config, const Release& release) {
  auto folder = make_private_folder();
  if (!folder) return fail("failed to create temporary directory");
  Package package;
  package.folder_ = *folder;
  const std::string ext = config.bundle_type == "deb" || config.bundle_type == "rpm"
                              ? config.bundle_type
                              : std::string("bin");
  package.file_ = *folder / ("package." + ext);
  UniqueFd fd(::open(package.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));

  // A key or signature that cannot be read, or that belong to different keys, fail before any
  // byte of the package is asked for.
  auto key = read_minisign_key(config.pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = read_minisign_signature(release.signature);
  if (!sig) return std::move(sig).take_error();
  if (auto same = check_minisign_key_id(*key, *sig); !same) return std::move(same).take_error();

  HttpClient client(download_options(config));
  HttpRequest request;
  request.url = release.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto response = http_request(client, std::move(request));
  if (!response) return std::move(response).take_error();
  const long status = response->status();
  if (status < 200 || status > 299) {
    std::string reason = usual_reason(status);
    if (reason.empty()) reason = response->reason();
    return fail("Download request failed with status: " + std::to_string(status) +
                (reason.empty() ? "" : " " + reason));
  }
  if (auto length = response->header("Content-Length")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    if (end && *end == '\0' && n > kPackageCap)
      return fail("the update package is larger than " + std::to_string(kPackageCap) + " bytes");
  }
  const int out = fd.get();
  auto read = read_body_into(*response, kPackageCap,
                             [&](std::string_view piece) { return write_all(out, piece); });
  if (!read) return std::move(read).take_error();
  if (::fsync(out) != 0) return fail(errno_text(errno));
  fd.reset();

  // The person's own programs can change the file; the sealed copy nobody can. The check and
  // every step after it read that copy.
  if (auto sealed = package.seal(); !sealed) return std::move(sealed).take_error();
  if (sig->prehashed) {
    if (auto v = verify_minisign_prehashed(*key, *sig, package.blake2b_); !v)
      return std::move(v).take_error();
  } else {
    Mapped whole(package.sealed_.get());
    if (!whole.ok()) return fail("cannot read the sealed package");
    if (auto v = verify_minisign(*key, *sig, whole.bytes()); !v) return std::move(v).take_error();
  }
  if (auto v = check_signed_version(sig->trusted_comment, release.version); !v)
    return std::move(v).take_error();
  return package;
}

std::string debian_version(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "~" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

bool is_within(const fs::path& file, const fs::path& folder) {
  const fs::path f = file.lexically_normal();
  fs::path d = folder.lexically_normal();
  if (!d.has_filename()) d = d.parent_path();
  auto [end, at] = std::mismatch(d.begin(), d.end(), f.begin(), f.end());
  return end == d.end() && at != f.end();
}

bool starts_like_a_program(std::string_view head) {
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("#!");
}

void password_from_output(std::string& output) {
  if (!output.empty() && output.back() == '\n') output.pop_back();
}

void wipe_secret(std::string& secret) {
  // The bytes past the size may hold the secret too (a line feed taken off, a string that
  // shrank): all of the buffer is cleared.
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

Result<void> replace_program(const fs::path& program, const fs::path& package_file) {
  struct stat old {};
  if (::stat(program.c_str(), &old) != 0) return fail(errno_text(errno));
  remove_live_files_at_exit();
  UniqueFd fd;
  fs::path fresh;
  for (int attempt = 0; attempt < 3 && !fd; ++attempt) {
    std::string tmpl = program.parent_path() / (fresh_prefix(program) + "XXXXXX");
    std::lock_guard lock(g_fresh_mutex);
    UniqueFd made(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!made) return fail(errno_text(errno));
    if (!lock_made(made.get())) continue;
    g_fresh.push_back(tmpl);
    fresh = tmpl;
    fd = std::move(made);
  }
  if (!fd) return fail("cannot make a file beside the program");
  auto written = [&]() -> Result<void> {
    unsigned char head[3] = {0, 0, 0};
    {
      UniqueFd in(::open(package_file.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in) return fail(errno_text(errno));
      if (::read(in.get(), head, 3) < 0) return fail(errno_text(errno));
    }
    if (head[0] == 0x1f && head[1] == 0x8b && head[2] == 0x08) {
      struct archive* a = archive_read_new();
      archive_read_support_filter_gzip(a);
      archive_read_support_format_tar(a);
      Result<void> r = fail("binary for the current target not found in the archive");
      if (archive_read_open_filename(a, package_file.c_str(), 1 << 16) != ARCHIVE_OK) {
        r = fail(archive_failure(a));
      } else {
        struct archive_entry* entry = nullptr;
        int h;
        while ((h = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
          const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
          if (archive_entry_filetype(entry) == AE_IFREG && name.extension() == ".AppImage") {
            r = write_archive_entry(a, entry, fd.get());
            break;
          }
          if (auto skipped = skip_archive_entry(a); !skipped) {
            r = std::move(skipped);
            break;
          }
        }
        if (h != ARCHIVE_OK && h != ARCHIVE_EOF) r = fail(archive_failure(a));
      }
      archive_read_free(a);
      if (!r) return r;
      if (auto p = check_starts_like_a_program(fd.get(), "the AppImage in the archive"); !p)
        return p;
    } else {
      if (auto c = copy_file_into(package_file, fd.get()); !c) return c;
      if (auto p = check_starts_like_a_program(fd.get(), "the package"); !p) return p;
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno_text(errno));
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    return {};
  }();
  {
    // A quit that came meanwhile has removed the new file: the program stays as it is.
    std::lock_guard lock(g_fresh_mutex);
    const bool kept = std::find(g_fresh.begin(), g_fresh.end(), fresh) != g_fresh.end();
    if (written && !kept) written = fail("the program is quitting");
    if (written) written = put_in_place(program, fresh);
    if (!written && kept) ::unlink(fresh.c_str());
    std::erase(g_fresh, fresh);
  }
  // The lock goes with the new file's name.
  fd.reset();
  if (!written) return written;
  sync_folder(program.parent_path());
  return {};
}

Result<void> install_update(const UpdaterConfig& config, const Package& package,
                            const fs::path& program) {
  // Every step reads the sealed bytes: those are the verified ones.
  const std::string sealed = package.sealed_path();
  UniqueFd fd(sealed.empty() ? -1 : ::open(sealed.c_str(), O_RDONLY | O_CLOEXEC));
  Mapped head(fd.get());
  if (!head.ok()) return fail("cannot read the sealed package");
  const std::string_view bytes = head.bytes();
  if (config.bundle_type == "deb") {
    if (bytes.size() <= 20 || !bytes.starts_with("!<arch>\ndebian-binary"))
      return fail("invalid updater binary format");
    if (auto newer = check_deb_newer(package, config.current); !newer) return newer;
    return install_with_tool("dpkg", "-i", package);
  }
  if (config.bundle_type == "rpm") {
    if (bytes.size() <= 96 || !bytes.starts_with("\xED\xAB\xEE\xDB"))
      return fail("invalid updater binary format");
    return install_with_tool("rpm", "-U", package);
  }
  return replace_program(program, sealed);
}

std::vector<std::string> privileged_install(std::vector<std::string> runner,
                                            const std::string& tool, const std::string& option,
                                            const Package& package) {
  // Run as root. The source is only read; the copy in a folder of root's own is what is checked
  // and installed, so nothing the person's programs do to the source gets installed.
  static constexpr const char* kScript =
      "umask 077\n"
      "d=$(mktemp -d /tmp/tamsic-install-XXXXXX) || exit 1\n"
      "s=1\n"
      "if head -c \"$4\" -- \"$5\" >\"$d/package\"; then\n"
      "  if printf '%s  %s\\n' \"$3\" \"$d/package\" | b2sum --check --status; then\n"
      "    \"$1\" \"$2\" \"$d/package\"\n"
      "    s=$?\n"
      "    [ \"$s\" = 65 ] && s=1\n"
      "  else\n"
      "    echo \"$0: the package is not the one that was verified\" >&2\n"
      "    s=65\n"
      "  fi\n"
      "fi\n"
      "rm -rf -- \"$d\"\n"
      "exit \"$s\"\n";
  static_assert(kNotTheVerifiedBytes == 65);
  for (std::string a : {std::string("/bin/sh"), std::string("-c"), std::string(kScript),
                        std::string("tamsic-install"), tool, option, package.digest(),
                        std::to_string(package.size()), package.sealed_path()})
    runner.push_back(std::move(a));
  return runner;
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

void sweep_update_leftovers(const fs::path& program) {
  // Where the next package folder goes, the earlier ones went too.
  for (const std::string& place : temp_places()) {
    struct stat st {};
    if (::stat(place.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    sweep_folder(
        place, [](std::string_view n) { return made_name(n, kFolderPrefix); }, S_IFDIR);
    break;
  }
  if (program.empty()) return;
  const fs::path folder = program.parent_path();
  // A program cannot have left anything in a folder it cannot write (/usr/bin for a package).
  if (::access(folder.c_str(), W_OK) != 0) return;
  const std::string fresh = fresh_prefix(program);
  const std::string old = old_prefix(program);
  sweep_folder(
      folder, [&](std::string_view n) { return made_name(n, fresh) || made_name(n, old); },
      S_IFREG);
}

}  // namespace platform

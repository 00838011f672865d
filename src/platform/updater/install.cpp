// Installing a package with the system's package tool, as root through pkexec or sudo.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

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

}  // namespace

std::string debian_version(const SemVer& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "~" + v.pre;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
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
  // Its input is not the runner's: a sudo that asked for no password left the password line
  // there, for the package tool and its maintainer scripts to read. Its programs come from the
  // system's folders, not from a PATH the runner kept (a folder of the person's own first).
  static constexpr const char* kScript =
      "exec </dev/null\n"
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
      "export PATH\n"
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

}  // namespace platform

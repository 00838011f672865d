// The updater component: asks an update feed for a newer release, downloads and verifies its
// package, installs it with the system's package tool (or by replacing the program's file) and
// starts the program again once its normal exit has run.
//
// Every network call and every child process blocks: use them off the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/semver.h"
#include "platform/base/unique_fd.h"

namespace platform {

// How long the network calls may take. The defaults are the shell's; tests shorten them.
struct UpdaterLimits {
  // The whole feed request, from its start to the end of its body.
  std::chrono::milliseconds feed_deadline{std::chrono::seconds(60)};
  // A package download fails when fewer than `lowest_rate` bytes a second arrive over a window.
  size_t lowest_rate = 1024;
  std::chrono::milliseconds rate_window{std::chrono::seconds(60)};
};

// Set up anew for every check.
struct UpdaterConfig {
  std::string feed_url;     // may hold the feed placeholders
  std::string pubkey;       // base64 of a minisign public-key file
  SemVer current;           // the running version
  std::string bundle_type;  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"
  UpdaterLimits limits;
  // A CA bundle in place of the system's, for tests that run their own feed.
  std::string ca_bundle;
};

struct Release {
  std::string version;  // normalized, without a leading "v"
  std::string url;      // the package
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// The package kind the installed build records in its resource folder (the file `bundle-type`,
// the kind and a line feed); "unknown" when there is none.
std::string read_bundle_type(const std::optional<std::filesystem::path>& resource_folder);

// Asks the feed. None: nothing newer is offered.
Result<std::optional<Release>> feed_check(const UpdaterConfig& config);

// A downloaded, verified package in a private folder of its own, removed with this object.
class Package {
 public:
  Package() = default;
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();
  // The download as it arrived, in a folder the person's own programs can write to.
  const std::filesystem::path& file() const { return file_; }
  // The bytes the signature check read, in a sealed memory file that nobody can change: every
  // later step reads these. A path that this user's and root's processes can open while this
  // process lives; empty before the seal.
  std::string sealed_path() const;
  // The BLAKE2b-512 of the sealed bytes, in lower-case hex, and their number.
  std::string digest() const;
  size_t size() const { return size_; }

 private:
  friend Result<Package> download_update(const UpdaterConfig&, const Release&);
  friend Result<Package> package_from_bytes(std::string_view, std::string_view);
  // Copies file() into the sealed memory file and takes its digest.
  Result<void> seal();
  std::filesystem::path folder_;
  std::filesystem::path file_;
  UniqueFd sealed_;
  std::array<uint8_t, 64> blake2b_{};
  size_t size_ = 0;
};

// Downloads the release's package into a fresh private folder and checks its signature.
Result<Package> download_update(const UpdaterConfig& config, const Release& release);
// Installs a verified package by the build's package kind. `program` is the file to replace
// for kinds without a package tool.
Result<void> install_update(const UpdaterConfig& config, const Package& package,
                            const std::filesystem::path& program);

// Records the program's path (the AppImage's for an AppImage) and arguments for a later
// restart. Call once at start, before anything can replace the file.
void record_restart_target(std::vector<std::string> args);
// The program file that restart starts and that a file replacement overwrites.
std::filesystem::path restart_program();
// Ends the application the normal way, as a termination request does (every window closed
// through its close handling, then the event loop ended) and, once it has ended, starts the
// recorded program with the same arguments in this process. Any thread; does not return.
[[noreturn]] void restart_app();
// Called by the program once its event loop has ended: runs a requested restart (if any).
// When the recorded program was replaced, the old file stays until the new program is up
// (start_replaced_program).
void run_requested_restart();
// The longest a replaced program may take to be up before the old file comes back.
inline constexpr std::chrono::milliseconds kUpBound{std::chrono::minutes(1)};
// The environment variable that names, for a new program, the descriptor it says it is up on.
inline constexpr const char* kWatchVariable = "TAMSIC_RESTART_WATCH";
// Starts `program`, just replaced, in place of this process with the same `args`, while a
// watcher forked first keeps `old`, the file it replaced (beside it, locked by `old_lock`). Once
// the new program is up (report_program_up) the watcher removes `old`. When the new program ends
// before that, or is not up within `bound`, the watcher ends it, puts `old` back over `program`
// and starts that with the same arguments. A `program` that cannot be started at all gives way
// to `old` in this process. Does not return.
[[noreturn]] void start_replaced_program(const std::filesystem::path& program,
                                         const std::filesystem::path& old, int old_lock,
                                         std::vector<std::string> args,
                                         std::chrono::milliseconds bound);
// Takes, from the environment, the descriptor on which a restart waits for this program to be
// up, and takes the variable out of the environment. Call first thing, before any thread or
// child process starts.
void take_restart_watch();
// Called once the program is up: its setup done and its main window built. A restart that
// waits tells its watcher, which lets the old file go; old files beside `program` that no
// watcher holds any more go as well.
void report_program_up(const std::filesystem::path& program);
// Removes what an update left behind when the program that made it could not clean up (it was
// killed): package folders of this user in every temporary place that new ones are made in, and
// the new files a replacement writes beside `program`. A running program locks what it uses;
// only what nobody holds goes. Call once at start. The old files a replacement keeps go only
// once a program is up (report_program_up).
void sweep_update_leftovers(const std::filesystem::path& program);

// Pure parts, for tests.
inline constexpr size_t kFeedCap = 10 * 1024 * 1024;
inline constexpr size_t kPackageCap = 512 * 1024 * 1024;
// A gzip tar package stops being read once this much has come out of it.
inline constexpr size_t kUnpackCap = 2 * kPackageCap;
// Arrays and objects nested deeper in a feed make it unreadable.
inline constexpr size_t kFeedDepth = 64;
// More values than this in a feed make it unreadable: a release and its platform entries are a
// few dozen, and each value takes tens of bytes however short its text.
inline constexpr size_t kFeedValues = 10000;

// The feed URL normalized, its placeholders filled, parsed again.
Result<std::string> feed_address(std::string_view feed_url, const SemVer& current,
                                 std::string_view bundle_type);
// Reads the feed's JSON body: the release when it is newer than `current`, none when not.
Result<std::optional<Release>> read_feed(std::string_view body, const SemVer& current,
                                         std::string_view bundle_type);
// A package already in memory, written into a fresh private folder and sealed (for tests and
// tools).
Result<Package> package_from_bytes(std::string_view bytes, std::string_view extension);
// The command that installs a sealed package as root through `runner` ({"pkexec"}, {"sudo",
// "-S"}, ...): a shell, its input /dev/null and its PATH the system's folders, copies the sealed
// bytes into a folder only root can write, checks their digest there and hands that copy to
// `tool` `option`. It ends with kNotTheVerifiedBytes when the bytes it read are not the verified
// ones.
std::vector<std::string> privileged_install(std::vector<std::string> runner,
                                            const std::string& tool, const std::string& option,
                                            const Package& package);
inline constexpr int kNotTheVerifiedBytes = 65;
// Makes a dialog's output the password it printed: takes the final line feed off, in place, so
// that the secret is never copied.
void password_from_output(std::string& output);
// Clears the whole buffer of a string that held a secret, capacity and not only size, and
// empties it.
void wipe_secret(std::string& secret);
// The Debian form of a version, as the build's package writes it: a pre-release ranks below
// its release ("~"), build metadata above ("+").
std::string debian_version(const SemVer& version);
// Whether `file` lies inside `folder` (paths as given, not resolved).
bool is_within(const std::filesystem::path& file, const std::filesystem::path& folder);
// Whether a file beginning with `head` can be started: an ELF header or "#!".
bool starts_like_a_program(std::string_view head);
// Puts the package in place of `program`: the file itself, or for a gzip tar its first regular
// entry named *.AppImage, which must be at most kPackageCap bytes (the archive is read no
// further than kUnpackCap bytes). Either must start like a program.
// Written beside the program with its mode, synced, then renamed over it; on failure the program
// is left as it was. The old file stays beside it as ".NAME.old-XXXXXX" until the new program
// is up (report_program_up), comes back when it fails (start_replaced_program), or goes when the
// program is replaced anew.
Result<void> replace_program(const std::filesystem::path& program,
                             const std::filesystem::path& package_file);

}  // namespace platform

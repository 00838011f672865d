/*
 * Finds the per-user XDG data and config folders and the running program's resource folder.
 * home_folder feeds xdg_base_folder, and app_folder joins the result with the app identifier. A
 * missing or relative XDG variable falls back to a folder under home, and with no home at all
 * there is no folder. The resource folder prefers a lib/<program name> folder beside the program's
 * own folder.
 */
#include "platform/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace platform {

std::optional<std::filesystem::path> xdg_base_folder(const char* xdg_value, const char* home,
                                                     std::string_view fallback) {
  // An empty or relative value is ignored. For example, XDG_DATA_HOME=data with HOME=/home/u gives
  // /home/u/.local/share.
  if (xdg_value && xdg_value[0] == '/') return std::filesystem::path(xdg_value);
  if (home) return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  // sysconf returns -1 when the system sets no fixed size, and then a 16384-byte buffer is used
  // instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // This succeeds only when the call returns 0 and finds an entry with a home folder. A buffer
  // that is too small counts as a failure, with no retry.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir)
    return std::string(pw.pw_dir);
  return std::nullopt;
}

namespace {

std::optional<std::filesystem::path> app_folder(const char* var, std::string_view fallback,
                                                std::string_view app_identifier) {
  auto home = home_folder();
  auto base = xdg_base_folder(std::getenv(var), home ? home->c_str() : nullptr, fallback);
  if (!base) return std::nullopt;
  return *base / app_identifier;
}

}  // namespace

std::optional<std::filesystem::path> data_folder_for(std::string_view app_identifier) {
  return app_folder("XDG_DATA_HOME", ".local/share", app_identifier);
}

std::optional<std::filesystem::path> config_folder_for(std::string_view app_identifier) {
  return app_folder("XDG_CONFIG_HOME", ".config", app_identifier);
}

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running program's file. Without /proc the read fails and
  // the result is none.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::filesystem::path resource_folder_for(const std::filesystem::path& program) {
  auto own = program.parent_path();
  // For example, /opt/app/bin/tool gives /opt/app/lib/tool.
  auto lib = own.parent_path() / "lib" / program.filename();
  std::error_code ec;
  // A failed check, whether the path is missing or cannot be read, counts as "not a folder".
  if (std::filesystem::is_directory(lib, ec)) return lib;
  return own;
}

}  // namespace platform

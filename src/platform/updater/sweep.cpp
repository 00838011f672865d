// The start's sweep of what an update of a killed run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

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

}  // namespace

void sweep_update_leftovers(const fs::path& program) {
  // A package folder goes into the first of these places that works at the time: an earlier
  // run may have used any of them.
  for (const std::string& place : temp_places())
    sweep_folder(
        place, [](std::string_view n) { return made_name(n, kFolderPrefix); }, S_IFDIR);
  if (program.empty()) return;
  const fs::path folder = program.parent_path();
  // A program cannot have left anything in a folder it cannot write (/usr/bin for a package).
  if (::access(folder.c_str(), W_OK) != 0) return;
  // Old files stay: only a program that is up lets them go, and a new program that fails on
  // its way up needs the old one.
  const std::string fresh = fresh_prefix(program);
  sweep_folder(
      folder, [&](std::string_view n) { return made_name(n, fresh); }, S_IFREG);
}

namespace updater_parts {

void sweep_old_files(const fs::path& program) {
  const fs::path folder = program.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) return;
  const std::string old = old_prefix(program);
  sweep_folder(
      folder, [&](std::string_view n) { return made_name(n, old); }, S_IFREG);
}

}  // namespace updater_parts

}  // namespace platform

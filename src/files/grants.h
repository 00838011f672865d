// The paths that pages may reach: files and folders the person handed to the shell, kept across
// runs in grants.json of the data folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace obx {

inline constexpr size_t kMaxFileGrants = 1000;
inline constexpr size_t kMaxFolderGrants = 100;

// The record of grants.json; both lists most recent first.
struct GrantList {
  std::vector<std::string> files;
  std::vector<std::string> dirs;

  bool operator==(const GrantList&) const = default;
};

struct Grants {
  // grants.json in the data folder; none when there is no data folder, and then nothing is
  // read or written.
  std::optional<std::filesystem::path> file;
  std::mutex lists_mutex;
  GrantList lists;  // guarded by lists_mutex
};

// Reads grants.json from the data folder; an unreadable or invalid file gives empty lists.
// Writes nothing.
std::unique_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_folder);

// The key of an absolute path: its text with invalid UTF-8 replaced and trailing "/" and "\"
// removed. None for relative paths, paths with a ".." segment and paths that reduce to nothing.
std::optional<std::string> grant_key(std::string_view path);

// The add operations; a path without a key is silently not granted, and a failed save is
// ignored. Each takes the lock of the lists and rewrites grants.json under it.
void grant_file(Grants& grants, std::string_view path);
void grant_folder(Grants& grants, std::string_view path);
// A file the person opened; a sheet-set file also opens its folder.
void grant_opened_file(Grants& grants, std::string_view path);

// For a file handed on by the page that already holds it: renews its grant, and the grant of a
// sheet set's folder only when that folder is reachable already.
void renew_opened_file(Grants& grants, std::string_view path);

bool grants_allow(Grants& grants, std::string_view path);

// What must stay inside a folder grant: the whole path (reading, status, listing follow a link
// at its end), or only the folder that holds its final name (a write replaces a link at the
// path itself and never follows it).
enum class Reach { kPath, kParent };

// A granted path opened: its descriptor, or the system's error for it.
struct GrantedOpen {
  platform::UniqueFd fd;
  int errnum = 0;  // when `fd` is not set
};

// Opens what the page's path names with the open flags `flags` (O_CLOEXEC is added), or the
// folder that holds its final name for kParent; the refusal text when no grant reaches it. A
// file granted on its own is opened by its name, its links followed: the person picked it.
// Below a folder grant the path is reached in one walk that cannot leave that folder (see
// beneath.h), and the command works on what that walk opened.
platform::Result<GrantedOpen> open_granted(Grants& grants, std::string_view path, int flags,
                                           Reach reach = Reach::kPath);

// The same text when a grant reaches the path as open_granted would (also when the file system
// then answers an error of its own, such as a file not there yet), else the refusal text.
platform::Result<std::string> require_allowed(Grants& grants, std::string_view path,
                                              Reach reach = Reach::kPath);

// grants.json: a strict reader of its object and array forms, and its compact writer.
platform::Result<GrantList> parse_grant_list(std::string_view text);
std::string grant_list_json(const GrantList& lists);

}  // namespace obx

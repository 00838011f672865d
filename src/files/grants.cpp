#include "files/grants.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <system_error>

#include "files/beneath.h"
#include "files/path_text.h"
#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/base/json_strict.h"
#include "platform/base/small_file.h"

namespace obx {
namespace {

constexpr std::string_view kNotAllowed =
    "not_allowed: the app can reach only files you opened or saved, or folders you chose";
constexpr std::string_view kSheetSetExtension = "obxsheets";

bool has_dot_dot_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_sheet_set(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  // A name that is not UTF-8 cannot spell the extension; ASCII comparison settles the rest.
  return platform::ascii_iequals(ext, kSheetSetExtension);
}

platform::Result<std::vector<std::string>> read_key_array(const platform::Json& v,
                                                          std::string_view what) {
  if (!v.is_array()) return platform::fail(std::string(what) + " must be an array of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string())
      return platform::fail(std::string(what) + " must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Duplicate keys of the record are errors; keys inside skipped values do not matter.
platform::DuplicateKeys grants_duplicates(const platform::JsonPath& path, std::string_view,
                                          const platform::Json&) {
  return path.empty() ? platform::DuplicateKeys::kError : platform::DuplicateKeys::kLastWins;
}

void save_grants(const Grants& grants, const GrantList& lists) {
  if (!grants.file) return;
  std::error_code ec;
  std::filesystem::create_directories(grants.file->parent_path(), ec);
  // Through a new file renamed over the old one: a full disk or a kill mid-write must not cut
  // every grant the person made.
  (void)platform::write_small_file(*grants.file, grant_list_json(lists));
}

void add_key(Grants& grants, std::vector<std::string> GrantList::*list, size_t cap,
             std::string_view path) {
  std::optional<std::string> key = grant_key(path);
  if (!key) return;
  std::lock_guard lock(grants.lists_mutex);
  std::vector<std::string>& keys = grants.lists.*list;
  std::erase(keys, *key);
  keys.insert(keys.begin(), std::move(*key));
  if (keys.size() > cap) keys.resize(cap);
  save_grants(grants, grants.lists);
}

// The grants whose keys cover a path: a file grant of it, or the folder grants above it.
struct Cover {
  bool file = false;
  std::vector<std::string> folders;
};

std::optional<Cover> covering(Grants& grants, std::string_view path) {
  std::optional<std::string> key = grant_key(path);
  if (!key) return std::nullopt;
  Cover cover;
  std::lock_guard lock(grants.lists_mutex);
  const GrantList& lists = grants.lists;
  if (std::find(lists.files.begin(), lists.files.end(), *key) != lists.files.end()) {
    cover.file = true;
    return cover;
  }
  for (const std::string& dir : lists.dirs) {
    if (*key == dir ||
        (key->size() > dir.size() && key->starts_with(dir) && (*key)[dir.size()] == '/'))
      cover.folders.push_back(dir);
  }
  if (cover.folders.empty()) return std::nullopt;
  return cover;
}

// The part of `target` below the folder `dir`, when the caller's text names a place there. A
// text whose bytes differ from its key (invalid UTF-8) does not.
std::optional<std::string_view> below(std::string_view target, const std::string& dir) {
  if (!target.starts_with(dir) || (target.size() > dir.size() && target[dir.size()] != '/'))
    return std::nullopt;
  std::string_view rel = target.substr(dir.size());
  while (rel.starts_with('/')) rel.remove_prefix(1);
  return rel;
}

// Walks below each folder grant in turn: the first that reaches the path answers. The file
// system is asked outside the lock: a slow disk must not hold up other commands.
std::optional<Walk> walk_folders(const Cover& cover, std::string_view target, int flags) {
  for (const std::string& dir : cover.folders) {
    std::optional<std::string_view> rel = below(target, dir);
    if (!rel) continue;
    // The folder by its name, links followed: the person chose it.
    platform::UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Walk walk;
    if (root) {
      walk = open_beneath(root.get(), *rel, flags);
    } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
      // A folder that is gone has nothing below it either.
      walk.errnum = errno;
    } else {
      walk.refused = true;
    }
    if (!walk.refused) return walk;
  }
  return std::nullopt;
}

// What a command opens: the path, or for kParent the folder that holds its final name.
std::optional<std::string_view> target_of(std::string_view path, Reach reach) {
  if (reach == Reach::kPath) return path;
  return parent_folder(path);
}

}  // namespace

std::optional<std::string> grant_key(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (has_dot_dot_segment(path)) return std::nullopt;
  // No real path holds a NUL byte, and one would cut the path short at the system call.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string key = path_text(path);
  // Only "/" separates here: a trailing backslash is part of a name, and stripping it would give
  // "notes.txt\" (a file beside it, or one outside a granted folder) the key of "notes.txt".
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (key.empty()) return std::nullopt;
  return key;
}

void grant_file(Grants& grants, std::string_view path) {
  add_key(grants, &GrantList::files, kMaxFileGrants, path);
}

void grant_folder(Grants& grants, std::string_view path) {
  add_key(grants, &GrantList::dirs, kMaxFolderGrants, path);
}

void grant_opened_file(Grants& grants, std::string_view path) {
  grant_file(grants, path);
  std::optional<std::string_view> name = final_component(path);
  if (!name || !is_sheet_set(*name)) return;
  if (std::optional<std::string_view> parent = parent_folder(path)) grant_folder(grants, *parent);
}

void renew_opened_file(Grants& grants, std::string_view path) {
  grant_file(grants, path);
  std::optional<std::string_view> name = final_component(path);
  if (!name || !is_sheet_set(*name)) return;
  std::optional<std::string_view> parent = parent_folder(path);
  // A page can get a file of any name granted (a save dialog proposes its name, a download
  // names itself): only the person's own choice of the folder may grant it.
  // Reachable as the file commands reach it: a folder behind a link out of a folder grant is not.
  if (parent && require_allowed(grants, *parent)) grant_folder(grants, *parent);
}

bool grants_allow(Grants& grants, std::string_view path) {
  std::optional<std::string> key = grant_key(path);
  if (!key) return false;
  std::lock_guard lock(grants.lists_mutex);
  const GrantList& lists = grants.lists;
  if (std::find(lists.files.begin(), lists.files.end(), *key) != lists.files.end()) return true;
  for (const std::string& dir : lists.dirs) {
    if (*key == dir) return true;
    if (key->size() > dir.size() && key->starts_with(dir) && (*key)[dir.size()] == '/') return true;
  }
  return false;
}

platform::Result<GrantedOpen> open_granted(Grants& grants, std::string_view path, int flags,
                                           Reach reach) {
  std::optional<Cover> cover = covering(grants, path);
  std::optional<std::string_view> target = target_of(path, reach);
  if (!cover || !target) return platform::fail(std::string(kNotAllowed));
  GrantedOpen out;
  if (cover->file) {
    out.fd.reset(::open(std::string(*target).c_str(), flags | O_CLOEXEC));
    if (!out.fd) out.errnum = errno;
    return out;
  }
  std::optional<Walk> walk = walk_folders(*cover, *target, flags);
  if (!walk) return platform::fail(std::string(kNotAllowed));
  out.fd = std::move(walk->fd);
  out.errnum = walk->errnum;
  return out;
}

platform::Result<std::string> require_allowed(Grants& grants, std::string_view path, Reach reach) {
  std::optional<Cover> cover = covering(grants, path);
  std::optional<std::string_view> target = target_of(path, reach);
  if (!cover || !target) return platform::fail(std::string(kNotAllowed));
  if (cover->file) return std::string(path);
  const int flags = reach == Reach::kParent ? O_PATH | O_DIRECTORY : O_PATH;
  if (!walk_folders(*cover, *target, flags)) return platform::fail(std::string(kNotAllowed));
  return std::string(path);
}

platform::Result<GrantList> parse_grant_list(std::string_view text) {
  auto parsed = platform::parse_json_strict(
      text, {.duplicates = grants_duplicates, .mark_unreadable_strings = true});
  if (!parsed) return std::move(parsed).take_error();
  const platform::Json& v = *parsed;
  const platform::Json* files = nullptr;
  const platform::Json* dirs = nullptr;
  if (v.is_object()) {
    auto f = v.find("files");
    auto d = v.find("dirs");
    if (f == v.end()) return platform::fail("missing field `files`");
    if (d == v.end()) return platform::fail("missing field `dirs`");
    files = &*f;
    dirs = &*d;
  } else if (v.is_array()) {
    if (v.size() != 2) return platform::fail("grants must hold exactly two lists");
    files = &v[0];
    dirs = &v[1];
  } else {
    return platform::fail("grants must be an object or an array");
  }
  auto file_keys = read_key_array(*files, "files");
  if (!file_keys) return std::move(file_keys).take_error();
  auto dir_keys = read_key_array(*dirs, "dirs");
  if (!dir_keys) return std::move(dir_keys).take_error();
  return GrantList{std::move(*file_keys), std::move(*dir_keys)};
}

std::string grant_list_json(const GrantList& lists) {
  platform::Json out = platform::Json::object();
  out["files"] = lists.files;
  out["dirs"] = lists.dirs;
  // Keys are valid UTF-8 already; replacing keeps a hand-made list from throwing.
  return out.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
}

std::unique_ptr<Grants> load_grants(const std::optional<std::filesystem::path>& data_folder) {
  auto grants = std::make_unique<Grants>();
  if (!data_folder) return grants;
  grants->file = *data_folder / "grants.json";
  auto text = platform::read_small_file(*grants->file);
  if (!text) return grants;
  if (auto lists = parse_grant_list(*text)) grants->lists = std::move(*lists);
  return grants;
}

}  // namespace obx

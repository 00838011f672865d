/*
 * Reads the page's dialog options, turns them into a request for the native picker, and grants
 * what the person picks. read_dialog_opts checks the options first, and any of the three dialog
 * commands can then use them: each builds a DialogRequest through build_file_dialog, which cleans
 * the filters, then blocks in FilePicker::pick. A dismissed dialog answers JSON null. A pick is
 * granted through the grants calls before its path text is answered, so the page can use a path as
 * soon as it receives it.
 */
#include "files/dialog_opts.h"

#include <utility>

#include "files/path_text.h"
#include "platform/base/args.h"

namespace obx {
namespace {

// The key of the options inside the call's argument object; it also names the argument in
// refusals.
constexpr std::string_view kOpts = "opts";
constexpr std::string_view kTooMany = "fewer elements in array";
// The number of DialogOpts fields; read_opts_field and kKeys in read_opts both count them in
// declaration order.
constexpr size_t kOptsFields = 4;

// Reading errors carry only the detail; the caller wraps it for the command and argument.
using Detail = platform::Result<void>;

Detail refuse(std::string detail) {
  return platform::fail(std::move(detail));
}

Detail read_bool(const platform::Json& v, bool& out) {
  if (!v.is_boolean()) return refuse(platform::invalid_type_detail(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Detail read_string(const platform::Json& v, std::string& out) {
  if (!v.is_string()) return refuse(platform::invalid_type_detail(v, "a string"));
  out = v.get<std::string>();
  return {};
}

// A JSON null clears the field; any other value must be a string.
Detail read_opt_string(const platform::Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = read_string(v, s); !r) return r;
  out = std::move(s);
  return {};
}

// Refuses the whole sequence at its first non-string item, so a refusal can leave `out` partly
// filled.
Detail read_strings(const platform::Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return refuse(platform::invalid_type_detail(v, "a sequence"));
  out.clear();
  for (const auto& item : v) {
    std::string s;
    if (auto r = read_string(item, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// Accepts {"name": …, "extensions": […]}, where unknown keys are ignored and both known keys are
// required, or the pair ["Images", ["png"]].
Detail read_filter(const platform::Json& v, Filter& out) {
  if (v.is_object()) {
    bool has_name = false;
    bool has_extensions = false;
    for (const auto& [key, value] : v.items()) {
      if (key == "name") {
        if (auto r = read_string(value, out.name); !r) return r;
        has_name = true;
      } else if (key == "extensions") {
        if (auto r = read_strings(value, out.extensions); !r) return r;
        has_extensions = true;
      }
    }
    if (!has_name) return refuse(platform::missing_field_detail("name"));
    if (!has_extensions) return refuse(platform::missing_field_detail("extensions"));
    return {};
  }
  if (v.is_array()) {
    constexpr std::string_view kPair = "struct Filter with 2 elements";
    // The length checks come between the element reads. [] refuses with length 0 and ["x"] with
    // length 1, while ["x", ["a"], 3] reads both elements before it refuses with length 3.
    if (v.empty()) return refuse(platform::invalid_length_detail(0, kPair));
    if (auto r = read_string(v[0], out.name); !r) return r;
    if (v.size() < 2) return refuse(platform::invalid_length_detail(1, kPair));
    if (auto r = read_strings(v[1], out.extensions); !r) return r;
    if (v.size() > 2) return refuse(platform::invalid_length_detail(v.size(), kTooMany));
    return {};
  }
  return refuse(platform::invalid_type_detail(v, "struct Filter"));
}

Detail read_filters(const platform::Json& v, std::vector<Filter>& out) {
  if (!v.is_array()) return refuse(platform::invalid_type_detail(v, "a sequence"));
  out.clear();
  for (const auto& item : v) {
    Filter f;
    if (auto r = read_filter(item, f); !r) return r;
    out.push_back(std::move(f));
  }
  return {};
}

// Field i of the record in declaration order.
Detail read_opts_field(size_t i, const platform::Json& v, DialogOpts& out) {
  switch (i) {
    case 0:
      return read_bool(v, out.multiple);
    case 1:
      return read_filters(v, out.filters);
    case 2:
      return read_opt_string(v, out.title);
    default:
      return read_opt_string(v, out.defaultPath);
  }
}

// In the object form, keys match the field names exactly and unknown keys are skipped, so {}
// leaves every default. In the array form, elements fill the fields in order, and a shorter array
// leaves the remaining fields at their defaults.
Detail read_opts(const platform::Json& v, DialogOpts& out) {
  if (v.is_object()) {
    static constexpr std::string_view kKeys[kOptsFields] = {"multiple", "filters", "title",
                                                            "defaultPath"};
    for (const auto& [key, value] : v.items()) {
      for (size_t i = 0; i < kOptsFields; ++i) {
        if (key != kKeys[i]) continue;
        if (auto r = read_opts_field(i, value, out); !r) return r;
      }
    }
    return {};
  }
  if (v.is_array()) {
    // The first four elements are read before a longer array is refused, so a bad element among
    // them is reported ahead of the excess length.
    for (size_t i = 0; i < v.size() && i < kOptsFields; ++i) {
      if (auto r = read_opts_field(i, v[i], out); !r) return r;
    }
    if (v.size() > kOptsFields) return refuse(platform::invalid_length_detail(v.size(), kTooMany));
    return {};
  }
  return refuse(platform::invalid_type_detail(v, "struct DialogOpts"));
}

// The first local path of a pick, or none.
std::optional<std::string> single_local_path(const std::optional<std::vector<PickedItem>>& picked) {
  // Only the front item counts. A first item that is not a local file gives none, even when later
  // items are local.
  if (!picked || picked->empty() || !picked->front()) return std::nullopt;
  return *picked->front();
}

}  // namespace

platform::Result<DialogOpts> read_dialog_opts(std::string_view command,
                                              const platform::Json& args) {
  // An argument that is not an object is refused exactly as one that lacks "opts" is.
  auto it = args.is_object() ? args.find(kOpts) : args.end();
  if (!args.is_object() || it == args.end())
    return platform::fail(
        platform::invalid_arg_text(command, kOpts, platform::missing_key_detail(kOpts)));
  DialogOpts opts;
  if (auto r = read_opts(*it, opts); !r)
    return platform::fail(platform::invalid_arg_text(command, kOpts, r.error()));
  return opts;
}

// Example: {"Images", [".png", "..jpg", "..", ""]} becomes {"Images", ["png", "jpg"]}, because ""
// and ".." have no character other than a dot and are dropped. A filter whose extensions are all
// like that is dropped entirely.
std::vector<Filter> clean_filters(const std::vector<Filter>& filters) {
  std::vector<Filter> out;
  for (const Filter& f : filters) {
    Filter cleaned{f.name, {}};
    for (const std::string& ext : f.extensions) {
      size_t start = ext.find_first_not_of('.');
      if (start == std::string::npos) continue;
      cleaned.extensions.push_back(ext.substr(start));
    }
    if (!cleaned.extensions.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

DialogRequest build_file_dialog(const DialogOpts& opts, DialogKind kind) {
  DialogRequest request;
  request.kind = kind;
  request.filters = clean_filters(opts.filters);
  request.title = opts.title;
  return request;
}

platform::Result<platform::Json> obx_open_dialog(Grants& grants, FilePicker& picker,
                                                 const DialogOpts& opts) {
  DialogRequest request =
      build_file_dialog(opts, opts.multiple ? DialogKind::kOpenFiles : DialogKind::kOpenFile);
  std::optional<std::vector<PickedItem>> picked = picker.pick(request);
  // Dismissal gives null. A pick with only non-local items gives an empty array instead.
  if (!picked) return platform::Json(nullptr);
  platform::Json paths = platform::Json::array();
  for (const PickedItem& item : *picked) {
    if (!item) continue;
    grant_opened_file(grants, *item);
    paths.push_back(path_text(*item));
  }
  return paths;
}

platform::Result<platform::Json> obx_save_dialog(Grants& grants, FilePicker& picker,
                                                 const DialogOpts& opts) {
  DialogRequest request = build_file_dialog(opts, DialogKind::kSaveFile);
  // The file name is proposed for any non-empty defaultPath. The starting folder, which would
  // reveal a place on disk, is proposed only for an absolute path that the grants already allow.
  if (opts.defaultPath && !opts.defaultPath->empty()) {
    const std::string& proposed = *opts.defaultPath;
    // Only a granted path may reveal where the dialog starts.
    if (proposed.front() == '/' && grants_allow(grants, proposed)) {
      if (auto folder = parent_folder(proposed)) request.starting_folder = std::string(*folder);
    }
    if (auto name = final_component(proposed)) request.file_name = path_text(*name);
  }
  std::optional<std::string> path = single_local_path(picker.pick(request));
  if (!path) return platform::Json(nullptr);
  // The picked file may not exist yet, so it is granted as a file to be written.
  grant_file(grants, *path);
  return platform::Json(path_text(*path));
}

platform::Result<platform::Json> obx_open_folder_dialog(Grants& grants, FilePicker& picker,
                                                        const DialogOpts& opts) {
  DialogOpts folder_opts = opts;
  // A folder picker has no use for file filters, so they are cleared on a copy and the caller's
  // options stay untouched.
  folder_opts.filters.clear();
  DialogRequest request = build_file_dialog(folder_opts, DialogKind::kFolder);
  std::optional<std::string> path = single_local_path(picker.pick(request));
  if (!path) return platform::Json(nullptr);
  grant_folder(grants, *path);
  return platform::Json(path_text(*path));
}

}  // namespace obx

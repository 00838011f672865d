// The open, save and folder dialogs of the page: their options, what the dialog is asked to
// show, and what gets granted from the person's pick.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/grants.h"
#include "platform/base/json.h"
#include "platform/base/json_strict.h"
#include "platform/base/result.h"

namespace obx {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;

  bool operator==(const Filter&) const = default;
};

struct DialogOpts {
  bool multiple = false;
  std::vector<Filter> filters;
  std::optional<std::string> title;
  std::optional<std::string> defaultPath;
};

// Reads the argument "opts" of the call's argument object, from its object or array form;
// refusals carry the framework's argument texts.
platform::Result<DialogOpts> read_dialog_opts(std::string_view command, const platform::Json& args);

enum class DialogKind { kOpenFile, kOpenFiles, kSaveFile, kFolder };

// What the dialog component is asked to show. The parent window is the picker's own concern.
struct DialogRequest {
  DialogKind kind = DialogKind::kOpenFile;
  std::optional<std::string> title;  // none: the component's default title
  std::vector<Filter> filters;       // cleaned: no leading dots, no empty extensions
  std::optional<std::string> starting_folder;
  std::optional<std::string> file_name;
};

// One picked item: a local path, or none for an item that is not a local file.
using PickedItem = std::optional<std::string>;

// The native dialog, made for the calling window by the window glue. pick() blocks its thread
// until the person answers and gives none when the dialog is dismissed.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  virtual std::optional<std::vector<PickedItem>> pick(const DialogRequest& request) = 0;
};

// Filters in the page's order, extensions without leading dots and without empty ones; a
// filter with no extension left is dropped.
std::vector<Filter> clean_filters(const std::vector<Filter>& filters);
DialogRequest build_file_dialog(const DialogOpts& opts, DialogKind kind);

// Blocking, for the blocking pool: each shows its dialog, grants the pick and answers its
// path text, or null when dismissed.
platform::Result<platform::Json> obx_open_dialog(Grants& grants, FilePicker& picker,
                                                 const DialogOpts& opts);
platform::Result<platform::Json> obx_save_dialog(Grants& grants, FilePicker& picker,
                                                 const DialogOpts& opts);
platform::Result<platform::Json> obx_open_folder_dialog(Grants& grants, FilePicker& picker,
                                                        const DialogOpts& opts);

}  // namespace obx

/*
 * Turns the file commands' dialog request into the platform's dialog description, shows it modal
 * to the parent window, and blocks until it returns the picked items.
 */
#include "files/native_picker.h"

#include "platform/webview/dialogs.h"

namespace obx {
namespace {

platform::PickKind kind_of(DialogKind kind) {
  switch (kind) {
    case DialogKind::kOpenFile:
      return platform::PickKind::kOpenFile;
    case DialogKind::kOpenFiles:
      return platform::PickKind::kOpenFiles;
    case DialogKind::kSaveFile:
      return platform::PickKind::kSaveFile;
    case DialogKind::kFolder:
      return platform::PickKind::kFolder;
  }
  // Reached only for a value outside the listed kinds; it falls back to opening one file.
  return platform::PickKind::kOpenFile;
}

}  // namespace

std::optional<std::vector<PickedItem>> NativePicker::pick(const DialogRequest& request) {
  platform::FileDialog dialog;
  dialog.kind = kind_of(request.kind);
  dialog.title = request.title;
  for (const auto& f : request.filters) dialog.filters.push_back({f.name, f.extensions});
  dialog.folder = request.starting_folder;
  dialog.file_name = request.file_name;
  dialog.parent = parent_;
  auto picked = platform::wait_pick_dialog(std::move(dialog));
  // No result from the dialog is passed on as none.
  if (!picked) return std::nullopt;
  // The component picks local files only.
  return std::vector<PickedItem>(picked->begin(), picked->end());
}

}  // namespace obx

// The save prompt of downloads: where a page's download goes is the person's choice in a save
// dialog, and the chosen file is granted to the pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/dialogs.h"

typedef struct _WebKitDownload WebKitDownload;

namespace obx {

// Grants the file a download is saved into.
using GrantSavedPath = std::function<void(const std::string& path)>;

// The save dialog for a download headed for `destination`: titled "Save", proposing the
// destination's final name and starting in its folder, when it has them.
platform::FileDialog download_dialog(std::string_view destination);

// The download hook of the shell's windows; main thread. The download waits at its choice of
// destination while a save dialog modal to the window `label` asks where it goes; the window
// stays live meanwhile. A picked path is granted and the download goes on into it, replacing a
// file there (the dialog has asked about that); a dismissed dialog cancels the download.
void ask_download_path(const std::string& label, WebKitDownload* download, GrantSavedPath grant);

}  // namespace obx

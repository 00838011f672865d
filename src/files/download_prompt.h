// The save prompt of downloads: where a page's download goes is the person's choice in a save
// dialog, and the chosen file is granted to the pages.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/webview/dialogs.h"

typedef struct _WebKitDownload WebKitDownload;

namespace obx {

// Grants the file a download is saved into.
using GrantSavedPath = std::function<void(const std::string& path)>;

// Downloads of the site's own addresses. WebKit fails the download of a custom scheme's
// resource before it asks where to save it, so the shell saves those itself.
struct SiteDownloads {
  // Whether an address is one of the site's. Main thread.
  std::function<bool(std::string_view uri)> serves;
  // The bytes the site answers for such an address, or why it answers none. Blocking; runs on
  // the blocking pool.
  std::function<platform::Result<std::string>(const std::string& uri)> fetch;
};

// The save dialog for a download headed for `destination`: titled "Save", proposing the
// destination's final name and starting in its folder, when it has them.
platform::FileDialog download_dialog(std::string_view destination);

// The name a download of the site's address `uri` proposes: the last segment of its path,
// percent-decoded, or "index.html" for a path that ends in '/' (what the site serves there).
std::string site_download_name(std::string_view uri);

// The download hook of the shell's windows; main thread. The download waits at its choice of
// destination while a save dialog modal to the window `label` asks where it goes; the window
// stays live meanwhile. A picked path is granted and the download goes on into it, replacing a
// file there (the dialog has asked about that); a dismissed dialog cancels the download.
// A download of an address that `site` serves is cancelled in WebKit and asked for with the
// same dialog; the site's answer is written into the picked file, which is then granted. When
// that fails, one line on stderr says why and nothing is granted.
// Saves the bytes of a site file into the file the person picked, as the page's writes are saved
// (a temporary file beside it, synced, renamed over it): a full disk or a crash leaves the file
// it replaces as it was.
platform::Result<void> save_site_file(const std::string& path, std::string bytes);

void ask_download_path(const std::string& label, WebKitDownload* download, GrantSavedPath grant,
                       const SiteDownloads& site = {});

}  // namespace obx

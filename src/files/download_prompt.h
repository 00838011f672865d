// Where a page's download is saved: the person is asked.
#pragma once

#include <string>

typedef struct _WebKitDownload WebKitDownload;

namespace obx {

// The download hook of shell windows.
void ask_download_path(const std::string& label, WebKitDownload* download);

}  // namespace obx

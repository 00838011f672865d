#include "files/download_prompt.h"

namespace obx {

// Downloads go on to WebKit's default folder until the save prompt is wired.
void ask_download_path(const std::string&, WebKitDownload*) {}

}  // namespace obx

// Temporary: the transport lands with the web-process extension.
#include "platform/page_invoke.h"

namespace platform {

struct ReplyState {};

void Reply::json(Json) const {}
void Reply::bytes(Body) const {}
void Reply::error(std::string) const {}

Result<void> init_page_invoke(WebKitWebContext*, const std::filesystem::path&) { return {}; }
void attach_page_invoke(WebKitWebView*, std::string, InvokeHandler) {}
std::filesystem::path extension_dir_for(const std::filesystem::path& program_path) {
  // Takes the parent of the program's folder, then lib, then the program's file name:
  // /opt/app/bin/shell gives /opt/app/lib/shell, and a bare name such as shell gives lib/shell.
  return program_path.parent_path().parent_path() / "lib" / program_path.filename();
}

}  // namespace platform

// Opening a suite app window from the hub: the page argument OpenArgs, its checks and the
// command obx_windows_open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/grants.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"
#include "platform/webview/window.h"
#include "windows/suite_state.h"

namespace obx {

struct OpenArgs {
  std::string app;
  std::vector<std::string> paths;
  std::string search;
};

// Reads the page argument "args" from the call's argument object, in its object form or as
// [app, paths?, search?]; refusals carry the framework's argument texts.
platform::Result<OpenArgs> read_open_args(const platform::Json& call_args);

// 1 to 32 bytes of a-z and 0-9, and not the hub's own name "vantrel".
bool is_app_name(std::string_view app);
// Empty, or '?' followed by printable ASCII without '#' and '\', at most 512 bytes in all.
bool is_search(std::string_view search);

// The site page of an app, as a request path and as the address a window opens.
std::string app_page_path(std::string_view app);
std::string app_page_url(std::string_view app, std::string_view search);

// Main thread. Only the hub, in suite mode, opens windows; answers {"id": label}.
platform::Result<platform::Json> obx_windows_open(platform::App& app,
                                                  const platform::WindowRef& caller, Suite& suite,
                                                  Grants& grants, const OpenArgs& args);

}  // namespace obx

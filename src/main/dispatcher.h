// The one entry through which pages reach the shell: the table of the shell's commands.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "platform/base/body.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"
#include "platform/webview/page_invoke.h"

namespace obx {

// What a command answers: JSON, or raw bytes.
using Answer = std::variant<platform::Json, platform::Body>;

// Everything a command body may gather.
struct CommandContext {
  platform::App& app;
  platform::PageCall& call;
  std::optional<platform::WindowRef> caller;
};

// Dispatches one page call on the main thread; sync commands are answered before it returns,
// async ones when their task ends.
void dispatch_command(platform::PageCall call, platform::Reply reply);

// The names of the shell's commands, in table order.
std::vector<std::string_view> command_names();
bool is_async_command(std::string_view name);

// The body of obx_info.
platform::Json obx_info(platform::App& app, const std::string& caller_label);

}  // namespace obx

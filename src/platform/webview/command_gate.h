// The gate in front of the command dispatcher: which page may call which command. The origin
// and the labels come from the transport, never from what the page says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/build_config.h"
#include "platform/base/result.h"

namespace platform {

struct CommandCall {
  std::string_view command;
  std::string_view origin_scheme;  // of the calling page's address
  std::string_view origin_host;
  std::string_view window_label;
  std::string_view webview_label;
};

// Commands of the framework's own components are named "plugin:<component>|<command>"; every
// other name is the app's own and goes to its dispatcher, whose table refuses names it lacks.
bool is_component_command(std::string_view command);

// "Command <name> not allowed by ACL"
std::string command_refused_text(std::string_view command);

// Lets a call through or refuses it. A page is local when its scheme is one of
// `local_schemes` (those the app registered a handler for); every other page is remote, http
// and https of any host included, and so are data:, about: and file:. A call needs a grant when
// the page is remote, when the command is a component's, or when the app listed its own
// commands; it then passes only if an allowed entry of the grant table covers it and no denied
// entry does. An entry covers a call when its command is the call's, one of its origins matches
// ("local" for every local page, else a pattern for "scheme://host" of a remote one) and one of
// its window or webview labels matches; patterns are exact texts in which '*' stands for any run
// of characters.
Result<void> command_gate(const CommandCall& call, const std::vector<std::string>& local_schemes,
                          const Permissions& permissions);

}  // namespace platform

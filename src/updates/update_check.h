// One update check: the feed asked, the person told or asked, the package downloaded, verified
// and installed, and the program started again.
#pragma once

#include <string>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"

namespace obx {

// The answer texts of a check.
inline constexpr const char* kUpdateOff = "off";
inline constexpr const char* kUpdateBusy = "busy";
inline constexpr const char* kUpdateCurrent = "current";
inline constexpr const char* kUpdateDeclined = "declined";

// The texts of the two boxes a check shows.
std::string no_update_text(const std::string& product, const std::string& running);
std::string update_prompt_text(const std::string& product, const std::string& offered,
                               const std::string& running);

// An answer text or an error text. A check that installs does not return: the program
// restarts. Runs as a task, never on the main thread; `say_current` tells the person when
// nothing newer exists.
platform::Result<std::string> check_for_update(platform::App& app, bool say_current);

// The automatic check: waits 30 seconds on the blocking pool, then checks without telling the
// person about "current" or errors. Runs as a task.
void startup_update_check(platform::App& app);

// The page's check: answers the result text as a JSON string.
platform::Result<platform::Json> obx_updates_check(platform::App& app);

}  // namespace obx

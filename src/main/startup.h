// Start-up: the program entry and the setup routine that registers the shell's states and opens
// the window "main".
#pragma once

#include <filesystem>
#include <optional>

#include "platform/base/result.h"
#include "platform/webview/app.h"

namespace obx {

// The program entry; gives the exit status.
int shell_main(int argc, char** argv);

// The setup routine, run once when the event loop is ready.
platform::Result<void> start_shell(platform::App& app);

// The site root: the resource folder's "app", or OMBRIX_DESKTOP_ROOT (taken as it stands) when
// that folder has no index.html.
std::filesystem::path site_root(const std::optional<std::filesystem::path>& resource_folder,
                                const char* root_variable);

// Where shell.json lies for a site root: beside the root, in its parent folder; empty when the
// root has no parent.
std::filesystem::path shell_json_path(const std::filesystem::path& root);

// Whether "main" opens maximized: true unless ".window-state.json" in the configuration folder
// holds a JSON object with the key "main".
bool opens_maximized(const std::optional<std::filesystem::path>& config_folder);

}  // namespace obx

// Files the shell was started with, or that a second start hands over: granted at once, queued
// for the page of "main" until it first asks, and sent through its open hook after that.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "files/grants.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "windows/suite_state.h"

namespace obx {

struct Launch {
  std::mutex pending_mutex;
  std::vector<std::string> pending;  // guarded by pending_mutex; path texts in arrival order
  std::mutex ready_mutex;
  bool ready = false;  // guarded by ready_mutex; set once by the first call from "main"
};

// Hands a script to the page of the window "main" when that window exists, without waiting for
// its result. Called on the delivering thread; the window glue hops to the main thread.
using RunInMain = std::function<void(const std::string& script)>;

// The existing regular files named by command-line arguments (options skipped), relative ones
// joined onto `current_folder`, each as taken or joined, not as its key.
std::vector<std::filesystem::path> launch_paths_from_args(
    const std::vector<std::string>& arguments, const std::filesystem::path& current_folder);

// Grants the paths, then queues their texts for "main" or, once its page has asked, sends them
// through its open hook. Lock order: ready, then pending.
void deliver_open_paths(Launch& launch, Grants& grants,
                        const std::vector<std::filesystem::path>& paths,
                        const RunInMain& run_in_main);

// The page hook call for paths that arrive while the page of "main" runs.
std::string open_hook_script(const std::vector<std::string>& path_texts);

// Main thread. "main" takes the launch queue (and is ready from then on); any other window
// takes the paths it was opened with. Each path is handed out once.
platform::Result<platform::Json> obx_launch_files(const std::string& caller_label, Launch& launch,
                                                  Suite& suite);

}  // namespace obx

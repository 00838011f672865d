/*
 * Collects the files a start names, grants them, and hands their path texts to the page of "main".
 * The texts wait in Launch until that page first calls obx_launch_files, and later ones go to it
 * as an open-hook script. The ready flag and the queue are read and changed together, ready lock
 * first, so each path is either in the queue "main" takes or sent by script. Other windows take
 * their paths from the Suite's pending map.
 */
#include "files/launch_files.h"

#include <sys/stat.h>

#include <utility>

#include "files/path_text.h"

namespace obx {
namespace {

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

platform::Json text_array(const std::vector<std::string>& texts) {
  platform::Json out = platform::Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

}  // namespace

std::vector<std::filesystem::path> launch_paths_from_args(
    const std::vector<std::string>& arguments, const std::filesystem::path& current_folder) {
  std::vector<std::filesystem::path> out;
  for (const std::string& arg : arguments) {
    // A leading '-' marks an option. An empty argument joins to the folder itself, which the file
    // check then drops.
    if (!arg.empty() && arg.front() == '-') continue;
    std::filesystem::path path =
        !arg.empty() && arg.front() == '/' ? std::filesystem::path(arg) : current_folder / arg;
    // The key check first: it drops relative leftovers before they reach the file system.
    if (!grant_key(path.native())) continue;
    // stat follows links, so a link to a regular file passes, while folders and missing paths are
    // dropped.
    if (!names_regular_file(path)) continue;
    out.push_back(std::move(path));
  }
  return out;
}

void deliver_open_paths(Launch& launch, Grants& grants,
                        const std::vector<std::filesystem::path>& paths,
                        const RunInMain& run_in_main) {
  if (paths.empty()) return;
  // Granting comes before queuing or sending, so each path's grant is in place before the page can
  // see that path.
  for (const auto& path : paths) grant_opened_file(grants, path.native());
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) texts.push_back(path_text(path.native()));
  {
    // Testing ready and queuing are one step, so nothing is queued after "main" took the queue.
    std::lock_guard ready_lock(launch.ready_mutex);
    if (!launch.ready) {
      std::lock_guard pending_lock(launch.pending_mutex);
      for (std::string& t : texts) launch.pending.push_back(std::move(t));
      return;
    }
  }
  // Sent outside both locks; without a callback the paths are granted but not sent.
  if (run_in_main) run_in_main(open_hook_script(texts));
}

std::string open_hook_script(const std::vector<std::string>& path_texts) {
  return "window.__obxDesktopOpen&&window.__obxDesktopOpen(" +
         text_array(path_texts).dump(-1, ' ', false, platform::Json::error_handler_t::replace) +
         ")";
}

platform::Result<platform::Json> obx_launch_files(const std::string& caller_label, Launch& launch,
                                                  Suite& suite) {
  std::vector<std::string> taken;
  // After this, deliveries see ready and send by script instead, so later calls from "main" find
  // an empty queue.
  if (caller_label == kHubLabel) {
    std::lock_guard ready_lock(launch.ready_mutex);
    launch.ready = true;
    std::lock_guard pending_lock(launch.pending_mutex);
    taken = std::exchange(launch.pending, {});
  } else {
    std::lock_guard lock(suite.pending_lock);
    auto it = suite.pending.find(caller_label);
    if (it != suite.pending.end()) {
      taken = std::move(it->second);
      suite.pending.erase(it);
    }
  }
  return text_array(taken);
}

}  // namespace obx

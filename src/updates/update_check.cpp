/*
 * Runs one update check from the feed request to the restart. check_for_update answers "off"
 * without a feed and "busy" while another check holds the flag. Otherwise it sets `busy` and
 * passes run_check's result through clear_update_busy, so the flag drops whatever result comes
 * back. run_check validates the feed address and asks the feed for a release. It then either
 * reports "current" or shows a prompt whose answer travels through a shared promise to a blocking
 * wait, and on acceptance it downloads, installs and restarts.
 */
#include "updates/update_check.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/base/url.h"
#include "platform/runtime/runtime.h"
#include "platform/updater/updater.h"
#include "platform/webview/dialogs.h"
#include "updates/update_settings.h"

namespace obx {
namespace {

using platform::Result;

// Seconds startup_update_check waits before its first check.
constexpr int kStartupDelaySeconds = 30;

// Takes the result by value and returns it, so the flag is cleared in the same expression that
// hands back run_check's answer, errors included.
Result<std::string> clear_update_busy(Updates& updates, Result<std::string> result) {
  std::lock_guard lock(updates.busy_mutex);
  updates.busy = false;
  return result;
}

// The one-shot channel of the prompt's answer.
using InstallAnswer = std::shared_ptr<std::promise<bool>>;

void send_install_answer(const InstallAnswer& channel, bool accepted) {
  channel->set_value(accepted);
}

// get blocks until the prompt's callback sets the value; a future_error, such as a promise
// destroyed without a value, counts as a refusal.
bool wait_install_answer(std::future<bool> answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;  // the sending end went away without an answer
  }
}

void update_check_delay(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Everything after `busy` was set: every ending passes through clear_update_busy.
Result<std::string> run_check(platform::App& app, Updates& updates, bool say_current) {
  const UpdateConfig& feed = *updates.feed;
  if (!platform::parse_url(feed.endpoint)) return platform::fail("bad feed address");

  platform::UpdaterConfig config;
  config.feed_url = feed.endpoint;
  config.pubkey = feed.pubkey;
  config.current = app.config().package.version;
  config.bundle_type = platform::read_bundle_type(app.resource_folder());

  const std::string product = app.config().package.name;
  const std::string running = config.current.text();

  auto release = platform::feed_check(config);
  if (!release) return platform::fail("network: " + release.error());

  if (!*release) {
    if (say_current) platform::show_message({"No update", no_update_text(product, running)});
    return std::string(kUpdateCurrent);
  }

  auto channel = std::make_shared<std::promise<bool>>();
  auto answer = channel->get_future();
  platform::ask_ok_cancel(
      {"Update available", update_prompt_text(product, (*release)->version, running)},
      {"Install now", "Not now"}, [channel](bool accepted) mutable {
        send_install_answer(channel, accepted);
        // Drops the callback's share of the promise right after its single set_value.
        channel.reset();
      });
  bool install = false;
  try {
    // Any exception from the blocking wait is read as "Not now", so the check answers "declined".
    install = platform::run_blocking(
        [answer = std::move(answer)]() mutable { return wait_install_answer(std::move(answer)); });
  } catch (...) {
    install = false;
  }
  if (!install) return std::string(kUpdateDeclined);

  {
    // The package's private folder goes once the tool has returned.
    auto package = platform::download_update(config, **release);
    if (!package) return platform::fail("install: " + package.error());
    // Reached only after the download succeeded; either failure answers an "install: " error and
    // nothing restarts.
    auto installed = platform::install_update(config, *package, platform::restart_program());
    if (!installed) return platform::fail("install: " + installed.error());
  }
  // Reached only once the package is installed.
  platform::restart_app();
}

}  // namespace

std::string no_update_text(const std::string& product, const std::string& running) {
  return product + " " + running + " is the newest version.";
}

std::string update_prompt_text(const std::string& product, const std::string& offered,
                               const std::string& running) {
  return product + " " + offered + " is available (you have " + running + ").\n\nInstall it now? " +
         product + " closes and opens again; save your work first.";
}

Result<std::string> check_for_update(platform::App& app, bool say_current) {
  // The check waits on the network and on the prompt's answer, so it is kept off the main thread.
  platform::assert_main_thread_not("check_for_update");
  Updates& updates = app.managed_state<Updates>();
  if (!updates.feed) return std::string(kUpdateOff);
  {
    // Test and set happen under one lock: of two checks started together, one proceeds and the
    // other answers "busy".
    std::lock_guard lock(updates.busy_mutex);
    if (updates.busy) return std::string(kUpdateBusy);
    updates.busy = true;
  }
  return clear_update_busy(updates, run_check(app, updates, say_current));
}

void startup_update_check(platform::App& app) {
  try {
    platform::run_blocking([] { update_check_delay(kStartupDelaySeconds); });
  } catch (...) {
    // A failed wait does not stop the check.
  }
  (void)check_for_update(app, false);
}

Result<platform::Json> obx_updates_check(platform::App& app) {
  auto result = check_for_update(app, true);
  // Errors pass through unchanged; a text such as "declined" becomes the JSON string "declined".
  if (!result) return std::move(result).take_error();
  return platform::Json(*result);
}

}  // namespace obx

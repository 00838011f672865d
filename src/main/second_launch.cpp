/*
 * A later launch's arguments are turned into paths against that launch's own working folder,
 * handed to the open hook in "main", and then "main" is raised. Moves and resizes of "main" each
 * bump a shared generation counter and start a thread. After 700 ms, that thread saves the window
 * state only if no newer event came.
 */
#include "main/second_launch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "files/grants.h"
#include "files/launch_files.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/window_state.h"
#include "windows/suite_state.h"

namespace obx {

// The value of the latest move or resize of "main"; zero before any.
std::atomic<uint32_t> window_state_generation{0};

namespace {

// The open hook runs in the page of "main" when that window exists.
void run_in_main(const std::string& script) {
  if (auto main = main_window(platform::App::get())) main->run_page_script(script);
}

}  // namespace

void take_second_launch(platform::HandOver hand_over) {
  platform::App& app = platform::App::get();
  std::vector<std::string> args;
  // An empty argument list stays empty, so begin() + 1 is never taken past the end.
  if (!hand_over.args.empty()) args.assign(hand_over.args.begin() + 1, hand_over.args.end());
  // The files are resolved against the second start's own working folder.
  auto paths = launch_paths_from_args(args, hand_over.cwd);
  deliver_open_paths(app.managed_state<Launch>(), app.managed_state<Grants>(), paths, run_in_main);
  if (auto main = main_window(app)) {
    main->unminimize();
    (void)main->focus();
  }
}

bool window_state_filter(const std::string& label) {
  return label == kHubLabel;
}

void store_window_state_later(uint32_t generation) {
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // For example, two resizes give generations 1 and 2. The first thread wakes, sees 2 and saves
  // nothing; only the second one saves.
  if (window_state_generation.load() == generation)
    (void)platform::store_window_state(platform::kAllStateFlags);
}

void debounce_window_state(const platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  if (event.kind != Kind::kResized && event.kind != Kind::kMoved) return;
  // fetch_add returns the previous value, so adding one gives this event's own generation.
  uint32_t g = window_state_generation.fetch_add(1) + 1;
  auto started = platform::spawn_thread([g] { store_window_state_later(g); });
  // The program aborts if no thread can be started.
  if (!started) {
    std::fprintf(stderr, "cannot start the window-state thread\n");
    std::abort();
  }
}

void attach_window_state_saving(platform::App&, const platform::WindowRef& main) {
  main.window_events_hook(debounce_window_state);
}

}  // namespace obx

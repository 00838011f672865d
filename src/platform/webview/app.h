// The application: a GApplication with single-instance hand-over, the managed states by type,
// the window registry by label, scheme handlers, the page-command dispatch and the setup hook.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/build_config.h"
#include "platform/base/result.h"
#include "platform/webview/page_invoke.h"
#include "platform/webview/scheme.h"
#include "platform/webview/window.h"

namespace platform {

// A second start's argument list (first element: the program) and working folder.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};
using SecondLaunchHandler = std::function<void(HandOver)>;

class App {
 public:
  // There is one application per process.
  static App& get();

  // Components, in the order start-up registers them.
  // Single instance keyed by the app identifier. When another instance already runs, the
  // arguments and working folder are handed to it and this process ends with status 0.
  void single_instance_service(const std::string& app_identifier, int argc, char** argv,
                               SecondLaunchHandler handler);
  void register_scheme_handler(const std::string& scheme, SchemeHandler handler);
  void set_build_config(BuildConfig config);
  void invoke_dispatch(InvokeHandler handler);
  void setup_hook(std::function<Result<void>(App&)> hook);
  // Builds the application and runs the event loop; gives the exit status.
  int run_application();
  // Ends the application the normal way, as a termination request does: every window gets the
  // close handling a person's close gives it, the windows of apps before the main one, then the
  // event loop ends. Main thread.
  void quit_closing_windows();

  const BuildConfig& config() const { return config_; }

  // Managed states: registered once at start, found by type from any thread.
  template <class T>
  void manage_state(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(state));
  }
  // The state of type T, or null when none is registered yet.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The state of type T; a missing state is a broken invariant.
  template <class T>
  T& managed_state() const {
    auto s = try_state<T>();
    if (!s) missing_state(typeid(T).name());
    return *s;
  }

  // Windows. Any thread for the lookups; building runs on the main thread.
  Result<WindowRef> build_webview_window(WindowBuilder builder);
  std::optional<WindowRef> find_window(std::string_view label) const;
  std::vector<WindowRef> list_windows() const;
  Result<std::vector<Monitor>> monitors() const;
  Result<Monitor> primary_monitor() const;

  // Folders.
  std::optional<std::filesystem::path> resource_folder() const;
  std::optional<std::filesystem::path> app_data_folder() const;
  std::optional<std::filesystem::path> app_config_folder() const;

  // The program's own arguments as it was started.
  const std::vector<std::string>& args() const { return args_; }

  // Internal: the registry of built windows.
  void register_window(const std::string& label, std::shared_ptr<WindowRecord> record);
  void unregister_window(const std::string& label, const WindowRecord* record);
  const InvokeHandler& invoke_handler() const { return invoke_; }

  // Internal seams for platform components, main thread only. The window hook is asked about
  // each new window once it is set up and before it is first shown, and answers whether to
  // show it; the exit hooks run when the event loop ends, while open windows still exist.
  using WindowPrepareHook = std::function<bool(const std::shared_ptr<WindowRecord>&)>;
  void set_window_prepare_hook(WindowPrepareHook hook) { prepare_window_ = std::move(hook); }
  bool prepare_window(const std::shared_ptr<WindowRecord>& record) const {
    return prepare_window_ ? prepare_window_(record) : true;
  }
  void add_exit_hook(std::function<void()> hook) { exit_hooks_.push_back(std::move(hook)); }

 private:
  App() = default;
  [[noreturn]] static void missing_state(const char* type);
  void deliver_hand_overs();

  BuildConfig config_;
  std::vector<std::string> args_;
  std::string app_identifier_;
  void* gapp_ = nullptr;  // GApplication*
  SecondLaunchHandler second_launch_;
  std::function<Result<void>(App&)> setup_;
  InvokeHandler invoke_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  WindowPrepareHook prepare_window_;
  std::vector<std::function<void()>> exit_hooks_;

  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex windows_mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<WindowRecord>>> windows_;

  friend struct AppInternals;
};

}  // namespace platform

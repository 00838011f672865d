#include "main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "account/account_state.h"
#include "build_constants.h"
#include "control/control_state.h"
#include "files/grants.h"
#include "files/launch_files.h"
#include "main/app_window.h"
#include "main/dispatcher.h"
#include "main/flags.h"
#include "main/second_launch.h"
#include "main/shell_config.h"
#include "make_build_config.h"
#include "platform/base/json_strict.h"
#include "platform/base/small_file.h"
#include "platform/runtime/runtime.h"
#include "platform/updater/updater.h"
#include "platform/webview/window_state.h"
#include "protocol/site.h"
#include "protocol/site_files.h"
#include "protocol/site_scheme.h"
#include "updates/update_check.h"
#include "updates/update_settings.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

constexpr size_t kConfigStack = 8 * 1024 * 1024;

bool names_regular_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

std::filesystem::path site_root(const std::optional<std::filesystem::path>& resource_folder,
                                const char* root_variable) {
  std::filesystem::path root = resource_folder ? *resource_folder / "app" : std::filesystem::path();
  if (!names_regular_file(root / "index.html") && root_variable) root = root_variable;
  return root;
}

std::filesystem::path shell_json_path(const std::filesystem::path& root) {
  std::string s = root.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return {};
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return "shell.json";
  std::string parent = s.substr(0, slash);
  if (parent.empty()) parent = "/";
  return std::filesystem::path(parent) / "shell.json";
}

bool opens_maximized(const std::optional<std::filesystem::path>& config_folder) {
  if (!config_folder) return true;
  auto text = platform::read_small_file(*config_folder / ".window-state.json");
  if (!text) return true;
  // Any JSON text will do, repeated keys included; only a byte-order mark, a NUL or trailing
  // text spoil it.
  auto value = platform::parse_json_strict(*text, {.duplicates = platform::keep_last});
  if (!value || !value->is_object()) return true;
  return !value->contains(std::string(kHubLabel));
}

platform::Result<void> start_shell(platform::App& app) {
  // The site root comes first: shell.json is read beside it.
  auto root = site_root(app.resource_folder(), std::getenv("OMBRIX_DESKTOP_ROOT"));
  // A missing or broken shell.json leaves every setting at its default.
  ShellConfig config = read_shell_config(shell_json_path(root));
  // The extra headers of every site answer, in name order.
  auto headers = site_headers(config.headers);

  // Every state a command or hook finds by type is registered before any window exists, so
  // the first page call finds them all. Each reads its own file, if any, once here.
  app.manage_state(std::make_shared<Suite>(root, app.app_data_folder(), config.suite));
  app.manage_state(std::make_shared<Site>(Site{root, headers}));
  app.manage_state(std::make_shared<Control>());
  app.manage_state(std::shared_ptr<Grants>(load_grants(app.app_data_folder())));
  app.manage_state(std::make_shared<Launch>());
  app.manage_state(std::make_shared<ShellConfig>(config));
  app.manage_state(make_account(config, app.config()));
  bool account_on = config.account.value_or(true);
  app.manage_state(
      std::make_shared<ShellFlags>(ShellFlags{flags_script(account_on, config.suite)}));
  app.manage_state(make_updates(config.updates, app.app_data_folder()));

  // The automatic update check, decided once now from the preference at start; its result is
  // dropped.
  if (auto_enabled(app.managed_state<Updates>()))
    platform::spawn_async([&app] { startup_update_check(app); });

  // Files named on the command line are granted now and wait in Launch until the page of "main"
  // asks for them; that page does not exist yet.
  std::vector<std::string> args(app.args().begin() + (app.args().empty() ? 0 : 1),
                                app.args().end());
  auto paths = launch_paths_from_args(args, current_folder());
  deliver_open_paths(app.managed_state<Launch>(), app.managed_state<Grants>(), paths,
                     [&app](const std::string& script) {
                       if (auto main = main_window(app)) main->run_page_script(script);
                     });

  // The window "main". It opens maximized unless the window-state keeper has an entry for it,
  // which then restores its saved state as it is created.
  std::string title = config.name.empty() ? app.config().package.name : config.name;
  auto builder = build_app_window(app, std::string(kHubLabel), app_url("index.html"), title);
  builder.inner_size = platform::Size{1440, 900};
  builder.maximized = opens_maximized(app.app_config_folder());
  auto built = app.build_webview_window(std::move(builder));
  if (!built) return std::move(built).take_error();

  // Once it exists: its moves and resizes are saved, and its pages may open windows without a
  // gesture. Either failing leaves a window that works without it.
  if (auto main = main_window(app)) attach_window_state_saving(app, *main);
  if (auto main = main_window(app)) main->with_native_webview(allow_script_popups);
  // Set up, with the main window built: a restart that replaced this program's file may let
  // the old file go.
  platform::report_program_up(platform::restart_program());
  return {};
}

int shell_main(int argc, char** argv) {
  // Before any thread or child: the restart that started this program may wait to hear it is up.
  platform::take_restart_watch();
  // Before anything holds a descriptor: the control endpoint's clients, the site scheme and file
  // commands draw on one table.
  platform::raise_descriptor_limit();
  platform::App& app = platform::App::get();
  // The single-instance service comes first: a later start hands over and ends here, before
  // anything else is set up or read.
  app.single_instance_service(kAppIdentifier, argc, argv, take_second_launch);
  // What an installed update starts again: this program's file as it is now, same arguments.
  platform::record_restart_target(std::vector<std::string>(argv, argv + argc));
  // What an update of an earlier run that was killed left behind.
  platform::sweep_update_leftovers(platform::restart_program());
  // Keeping of the window state, for "main" only.
  platform::WindowStateOptions keep;
  keep.file_name = ".window-state.json";
  keep.flags = platform::kAllStateFlags;
  keep.filter = window_state_filter;
  platform::window_state_keeper(std::move(keep));
  // The site scheme, registered before the application builds its web context.
  app.register_scheme_handler(std::string(kSiteScheme), site_scheme_handler);
  // The build-time configuration, produced on a thread of its own with an 8 MiB stack while
  // this one waits.
  std::promise<platform::Result<platform::BuildConfig>> made;
  auto future = made.get_future();
  auto started =
      platform::spawn_thread([&made] { made.set_value(make_build_config()); }, kConfigStack);
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  auto config = future.get();
  if (!config) {
    std::fprintf(stderr, "Ombrix desktop shell failed to start: %s\n", config.error().c_str());
    return 1;
  }
  app.set_build_config(std::move(*config));
  // The dispatcher and the setup routine; setup runs once the event loop is ready.
  app.invoke_dispatch(dispatch_command);
  app.setup_hook(start_shell);
  // The event loop keeps the main thread until the application ends.
  const int status = app.run_application();
  // An installed update starts the program again once the normal exit has run.
  platform::run_requested_restart();
  return status;
}

}  // namespace obx

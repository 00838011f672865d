#include "main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "account/account_state.h"
#include "build_config.h"
#include "build_constants.h"
#include "control/control_state.h"
#include "files/grants.h"
#include "files/launch_files.h"
#include "main/app_window.h"
#include "main/dispatcher.h"
#include "main/flags.h"
#include "main/second_launch.h"
#include "main/shell_config.h"
#include "platform/json_strict.h"
#include "platform/runtime.h"
#include "platform/window_state.h"
#include "protocol/site.h"
#include "protocol/site_files.h"
#include "protocol/site_scheme.h"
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
  std::ifstream in(*config_folder / ".window-state.json", std::ios::binary);
  if (!in) return true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Any JSON text will do, repeated keys included; only a byte-order mark, a NUL or trailing
  // text spoil it.
  auto value = platform::parse_json_strict(text, {.duplicates = platform::keep_last});
  if (!value || !value->is_object()) return true;
  return !value->contains(std::string(kHubLabel));
}

platform::Result<void> start_shell(platform::App& app) {
  // 1-2. The site root.
  auto root = site_root(app.resource_folder(), std::getenv("OMBRIX_DESKTOP_ROOT"));
  // 3. shell.json beside the root.
  ShellConfig config = read_shell_config(shell_json_path(root));
  // 4. The site's extra headers in name order.
  auto headers = site_headers(config.headers);

  // 5-13. The managed states, in their fixed order.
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

  // 14. The automatic update check: this build has none (the check command is not available).

  // 15. Files named on the command line wait for the page in Launch.
  std::vector<std::string> args(app.args().begin() + (app.args().empty() ? 0 : 1),
                                app.args().end());
  auto paths = launch_paths_from_args(args, current_folder());
  deliver_open_paths(app.managed_state<Launch>(), app.managed_state<Grants>(), paths,
                     [&app](const std::string& script) {
                       if (auto main = main_window(app)) (void)main->run_page_script(script);
                     });

  // 16-18. The window "main".
  std::string title = config.name.empty() ? app.config().package.name : config.name;
  auto builder = build_app_window(app, std::string(kHubLabel), app_url("index.html"), title);
  builder.inner_size = platform::Size{1440, 900};
  builder.maximized = opens_maximized(app.app_config_folder());
  auto built = app.build_webview_window(std::move(builder));
  if (!built) return std::move(built).take_error();

  // 19-20. Window-state saving and script pop-ups of "main"; failures are ignored.
  if (auto main = main_window(app)) attach_window_state_saving(app, *main);
  if (auto main = main_window(app)) (void)main->with_native_webview(allow_script_popups);
  return {};
}

int shell_main(int argc, char** argv) {
  platform::App& app = platform::App::get();
  // 1. The single-instance service first: a later start hands over and ends here.
  app.single_instance_service(kAppIdentifier, argc, argv, take_second_launch);
  // Keeping of the window state, for "main" only.
  platform::WindowStateOptions keep;
  keep.file_name = ".window-state.json";
  keep.flags = platform::kAllStateFlags;
  keep.filter = window_state_filter;
  platform::window_state_keeper(std::move(keep));
  // 2. The site scheme.
  app.register_scheme_handler(std::string(kSiteScheme), site_scheme_handler);
  // 3. The build-time configuration, produced on a thread of its own with an 8 MiB stack.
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
  // 4. The dispatcher and the setup routine.
  app.invoke_dispatch(dispatch_command);
  app.setup_hook(start_shell);
  // 5. Run.
  return app.run_application();
}

}  // namespace obx

#include "platform/webview/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <webkit2/webkit2.h>
#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform/base/ascii.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/command_gate.h"
#include "platform/webview/window_record.h"

namespace platform {

struct PendingSchemeRequest {
  GObjectPtr<WebKitURISchemeRequest> request;
  GWeakRef view;  // the requesting web view; answers for a view that is gone are dropped
  std::atomic<bool> answered{false};

  ~PendingSchemeRequest() { g_weak_ref_clear(&view); }
};

// Everything of the application that C callbacks reach.
struct AppInternals {
  static void on_startup(GApplication*, gpointer);
  static void on_shutdown(GApplication*, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

  // Hand-overs of later starts wait here until setup has run; one thread delivers them in order.
  std::mutex hand_mutex;
  std::condition_variable hand_ready;
  std::deque<HandOver> hand_overs;
  bool delivering = false;
  bool setup_done = false;
};

namespace {

AppInternals& internals() {
  static AppInternals* i = new AppInternals;
  return *i;
}

// What a close by the window manager does, at once: the close request, then the window's end.
void close_for_quit(WindowRecord& rec) {
  if (!rec.alive || !rec.window) return;
  GtkWidget* widget = GTK_WIDGET(rec.window);
  g_object_ref(widget);
  if (GdkWindow* gdk_window = gtk_widget_get_window(widget)) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gdk_window));
    event->any.send_event = TRUE;
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  // The application ends next in any case, so a window that refused its close goes too.
  if (rec.alive && rec.window) gtk_widget_destroy(widget);
  g_object_unref(widget);
}

// GLib's option parser takes any argument that begins with '-' for one of its own
// ("--gapplication-service" would turn the process into a D-Bus service), and a hand-over goes
// through it. Each argument after the program's name therefore travels behind one '+', which
// the running instance takes off again.
constexpr char kCarried = '+';

std::vector<std::string> hand_over_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) out.push_back(i == 0 ? args[i] : kCarried + args[i]);
  return out;
}

std::vector<std::string> handed_over_args(std::vector<std::string> args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i].front() == kCarried) args[i].erase(0, 1);
  }
  return args;
}

std::string single_instance_name(const std::string& app_identifier) {
  // The bus name of the single-instance service: the app identifier with a suffix of its own.
  return app_identifier + ".SingleInstance";
}

}  // namespace

App& App::get() {
  static App* app = new App;
  return *app;
}

void App::missing_state(const char* type) {
  std::fprintf(stderr, "state not managed: %s\n", type);
  std::abort();
}

void App::single_instance_service(const std::string& app_identifier, int argc, char** argv,
                                  SecondLaunchHandler handler) {
  mark_main_thread();
  app_identifier_ = app_identifier;
  args_.assign(argv, argv + argc);
  second_launch_ = std::move(handler);
  // A plain GApplication: registering a GtkApplication would open the display, and a later start
  // must be able to hand over before anything needs one.
  GApplication* gapp = g_application_new(single_instance_name(app_identifier).c_str(),
                                         G_APPLICATION_HANDLES_COMMAND_LINE);
  gapp_ = gapp;
  g_signal_connect(gapp, "startup", G_CALLBACK(AppInternals::on_startup), nullptr);
  g_signal_connect(gapp, "shutdown", G_CALLBACK(AppInternals::on_shutdown), nullptr);
  g_signal_connect(gapp, "command-line", G_CALLBACK(AppInternals::on_command_line), nullptr);

  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(gapp), nullptr, &err)) {
    // No usable session bus: this process runs alone.
    g_clear_error(&err);
    return;
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp))) {
    // Another instance runs: hand it our arguments and working folder, then end.
    std::vector<std::string> carried = hand_over_args(args_);
    std::vector<char*> carried_argv;
    for (auto& a : carried) carried_argv.push_back(a.data());
    carried_argv.push_back(nullptr);
    g_application_run(G_APPLICATION(gapp), int(carried.size()), carried_argv.data());
    std::exit(0);
  }
}

void App::register_scheme_handler(const std::string& scheme, SchemeHandler handler) {
  schemes_.emplace_back(scheme, std::move(handler));
}

void App::set_build_config(BuildConfig config) {
  config_ = std::move(config);
}

void App::invoke_dispatch(InvokeHandler handler) {
  // The gate runs before the dispatcher, on what the transport says of the caller.
  invoke_ = [this, dispatch = std::move(handler)](PageCall call, Reply reply) {
    std::vector<std::string> local;
    for (auto& [scheme, h] : schemes_) local.push_back(scheme);
    auto allowed = command_gate(CommandCall{call.command, call.origin_scheme, call.origin_host,
                                            call.window_label, call.window_label},
                                local, config_.permissions);
    if (!allowed) {
      reply.error(allowed.error());
      return;
    }
    dispatch(std::move(call), std::move(reply));
  };
}

void App::setup_hook(std::function<Result<void>(App&)> hook) {
  setup_ = std::move(hook);
}

int App::run_application() {
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "Failed to initialize gtk backend!\n");
    std::exit(1);
  }

  auto program = program_path();
  WebKitWebsiteDataManager* data = nullptr;
  auto data_folder = app_data_folder();
  auto cache = xdg_base_folder(std::getenv("XDG_CACHE_HOME"),
                               home_folder() ? home_folder()->c_str() : nullptr, ".cache");
  if (data_folder && cache) {
    data = webkit_website_data_manager_new("base-data-directory", (*data_folder / "webkit").c_str(),
                                           "base-cache-directory",
                                           (*cache / app_identifier_ / "webkit").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  set_shared_web_context(context);
  g_signal_connect(context, "download-started", G_CALLBACK(AppInternals::on_download_started),
                   nullptr);

  if (!program) {
    std::fprintf(stderr, "Ombrix desktop shell failed to start: cannot locate the program file\n");
    std::exit(1);
  }
  auto started = init_page_invoke(context, extension_dir_for(*program));
  if (!started) {
    std::fprintf(stderr, "Ombrix desktop shell failed to start: %s\n", started.error().c_str());
    std::exit(1);
  }

  for (auto& [scheme, handler] : schemes_)
    register_shell_scheme(context, scheme.c_str(), AppInternals::on_scheme_request, &handler);

  // A termination request (a session logging out) ends the application the normal way.
  auto quit = [](gpointer) -> gboolean {
    App::get().quit_closing_windows();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);

  // Only the program's name: the arguments are the shell's own (args()), and GLib must see none
  // of them as its options.
  std::string program_name = args_.empty() ? std::string("tamsic") : args_.front();
  char* argv[] = {program_name.data(), nullptr};
  return g_application_run(G_APPLICATION(gapp_), 1, argv);
}

void App::quit_closing_windows() {
  assert_main_thread("quit_closing_windows");
  // Each window saves what it keeps as it closes; app windows go first, while they may still
  // tell the main one of their closing.
  std::vector<WindowRef> windows = list_windows();
  std::stable_partition(windows.begin(), windows.end(),
                        [](const WindowRef& w) { return w.label() != "main"; });
  for (const WindowRef& w : windows) close_for_quit(*w.record());
  g_application_quit(G_APPLICATION(gapp_));
}

void AppInternals::on_startup(GApplication*, gpointer) {}

void AppInternals::on_shutdown(GApplication*, gpointer) {
  for (auto& hook : App::get().exit_hooks_) hook();
}

void AppInternals::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Downloads of a view that is no shell window's, or of a window without a hook, go on as
  // WebKit decides.
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!view) return;
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "obx-label"));
  if (!label) return;
  auto window = App::get().find_window(label);
  if (!window) return;
  auto rec = window->record();
  if (rec->view != view || !rec->download_hook) return;
  rec->download_hook(rec->label, download);
}

int AppInternals::on_command_line(GApplication* gapp, GApplicationCommandLine* cmd, gpointer) {
  App& app = App::get();
  AppInternals& in = internals();
  if (g_application_command_line_get_is_remote(cmd)) {
    HandOver h;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    h.args = handed_over_args(std::vector<std::string>(argv, argv + argc));
    g_strfreev(argv);
    if (const char* cwd = g_application_command_line_get_cwd(cmd)) h.cwd = cwd;
    {
      std::lock_guard lock(in.hand_mutex);
      in.hand_overs.push_back(std::move(h));
    }
    in.hand_ready.notify_one();
    return 0;
  }

  // Our own start: the event loop is ready, no window exists yet.
  if (in.setup_done) return 0;
  // Hold the application while setup builds the first window.
  g_application_hold(gapp);
  if (app.setup_) {
    auto done = app.setup_(app);
    if (!done) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   done.error().c_str());
      std::exit(1);
    }
  }
  {
    std::lock_guard lock(in.hand_mutex);
    in.setup_done = true;
  }
  app.deliver_hand_overs();
  g_application_release(gapp);
  return 0;
}

void App::deliver_hand_overs() {
  AppInternals& in = internals();
  if (!second_launch_) return;
  auto started = spawn_thread([this, &in] {
    for (;;) {
      std::unique_lock lock(in.hand_mutex);
      in.hand_ready.wait(lock, [&] { return !in.hand_overs.empty(); });
      HandOver h = std::move(in.hand_overs.front());
      in.hand_overs.pop_front();
      lock.unlock();
      second_launch_(std::move(h));
    }
  });
  if (!started) {
    std::fprintf(stderr, "cannot start the second-launch thread\n");
    std::abort();
  }
}

void AppInternals::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& handler = *static_cast<SchemeHandler*>(data);
  auto pending = std::make_shared<PendingSchemeRequest>();
  pending->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
  g_weak_ref_init(&pending->view, webkit_uri_scheme_request_get_web_view(request));
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.uri = uri ? uri : "";
  handler(std::move(req), SchemeResponder(std::move(pending)));
}

namespace {

void free_string(gpointer data) {
  delete static_cast<std::string*>(data);
}

}  // namespace

void SchemeResponder::respond(SchemeAnswer answer) const {
  if (pending_->answered.exchange(true)) return;
  on_main([pending = pending_, answer = std::move(answer)]() mutable {
    GObject* view = static_cast<GObject*>(g_weak_ref_get(&pending->view));
    if (!view) return;  // the web view is gone; WebKit has dropped the request
    g_object_unref(view);
    // Hand the body's own buffer to WebKit; no copy.
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : answer.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (ascii_iequals(name, "Content-Type"))
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(pending->request.get(), response);
    g_object_unref(response);
  });
}

void register_shell_scheme(WebKitWebContext* context, const char* scheme,
                           WebKitURISchemeRequestCallback callback, gpointer data) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_web_context_register_uri_scheme(context, scheme, callback, data, nullptr);
}

Result<WindowRef> App::build_webview_window(WindowBuilder builder) {
  return main_sync([&] { return build_window(std::move(builder), nullptr); });
}

std::optional<WindowRef> App::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (auto& [l, rec] : windows_)
    if (l == label) return WindowRef(rec);
  return std::nullopt;
}

std::vector<WindowRef> App::list_windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<WindowRef> out;
  for (auto& [l, rec] : windows_) out.emplace_back(rec);
  return out;
}

void App::register_window(const std::string& label, std::shared_ptr<WindowRecord> record) {
  std::lock_guard lock(windows_mutex_);
  windows_.emplace_back(label, std::move(record));
}

void App::unregister_window(const std::string& label, const WindowRecord* record) {
  std::lock_guard lock(windows_mutex_);
  std::erase_if(windows_, [&](auto& e) { return e.first == label && e.second.get() == record; });
}

std::optional<std::filesystem::path> App::resource_folder() const {
  auto program = program_path();
  if (!program) return std::nullopt;
  return resource_folder_for(*program);
}

std::optional<std::filesystem::path> App::app_data_folder() const {
  return data_folder_for(config_.app_identifier.empty() ? app_identifier_ : config_.app_identifier);
}

std::optional<std::filesystem::path> App::app_config_folder() const {
  return config_folder_for(config_.app_identifier.empty() ? app_identifier_
                                                          : config_.app_identifier);
}

}  // namespace platform

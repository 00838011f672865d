/*
 * Builds GTK toplevel windows that each hold one WebKit web view and serves the WindowRef
 * operations on them. build_window fills a shared WindowRecord, registers it with App under its
 * label, holds the application, and connects GTK and WebKit signals whose handlers each keep a
 * strong reference to the record and forward events to the builder's hooks. A page's window.open
 * goes through on_create, which makes a related view and waits for ready-to-show before calling
 * build_window with that adopted view. on_destroy marks the record dead, unregisters it and
 * releases the hold. After that, every WindowRef operation, which runs on the main thread through
 * main_sync or on_main, does nothing or fails with kGone.
 */
#include "platform/webview/window.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cmath>

#include "platform/base/gobject_ptr.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "platform/webview/page_invoke.h"
#include "platform/webview/window_record.h"

namespace platform {
namespace {

// The context given to new views that are not popups. It is null until set_shared_web_context is
// called.
WebKitWebContext* g_context = nullptr;

const char kGone[] = "window is gone";

// Runs `fn` on the main thread with the record's live window, waiting when called elsewhere.
template <class T, class F>
Result<T> with_window(const std::shared_ptr<WindowRecord>& rec, F&& fn) {
  // The lambda captures `fn` by reference; that is valid only because main_sync waits for it to
  // finish.
  return main_sync([&]() -> Result<T> {
    // The record is dead once on_destroy has run: alive is false and window is null.
    if (!rec || !rec->alive || !rec->window) return fail(kGone);
    return fn(*rec);
  });
}

// The same for operations without an answer: on a window that is gone they do nothing.
template <class F>
void on_live_window(const std::shared_ptr<WindowRecord>& rec, F&& fn) {
  main_sync([&] {
    if (rec && rec->alive && rec->window) fn(*rec);
  });
}

// An integer GTK scale. Physical pixels are logical pixels times this value.
int scale_of(GtkWindow* w) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(w));
}

void emit(WindowRecord& rec, WindowEvent::Kind kind) {
  // Copy: a hook may add another hook while we walk the list.
  auto hooks = rec.event_hooks;
  for (auto& hook : hooks) hook(WindowEvent{kind});
}

// GDK gives the geometry in logical pixels, so each field is multiplied by the monitor's scale.
// For example, a monitor at x 1920 with a 1920x1080 logical size at scale 2 becomes x 3840 with a
// size of 3840x2160.
Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  out.rect = Rect{g.x * s, g.y * s, g.width * s, g.height * s};
  out.scale = s;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  return out;
}

// Null monitors are skipped, so the vector may be shorter than the count, or empty.
Result<std::vector<Monitor>> all_monitors() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return fail("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
  }
  return out;
}

Result<Monitor> primary() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return fail("no display");
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // X servers without a RandR primary report none; the first monitor stands in.
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return fail("no monitor");
  return monitor_info(m);
}

// Signal handlers. Each holds a strong reference to the record through its data pointer.
using RecPtr = std::shared_ptr<WindowRecord>;

// The destroy notify for each connection. It deletes the heap shared_ptr made in connect, which
// drops that handler's hold on the record.
void free_rec(gpointer data, GClosure*) {
  delete static_cast<RecPtr*>(data);
}

// Each connection gets its own heap copy of the shared_ptr, so the record outlives every handler
// that can still fire.
template <class Fn>
gulong connect(gpointer instance, const char* signal, Fn fn, const RecPtr& rec) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(fn), new RecPtr(rec), free_rec,
                               GConnectFlags(0));
}

RecPtr& rec_of(gpointer data) {
  return *static_cast<RecPtr*>(data);
}

// Hooks are told of the close but cannot stop it. Returning FALSE lets GTK destroy the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  emit(*rec_of(data), WindowEvent::Kind::kCloseRequested);
  return FALSE;  // the close goes ahead
}

// The alive check makes a second destroy emission a no-op. Destroyed hooks run first, while the
// pointers and hooks are still set. Then the record is marked dead, unregistered by label and
// pointer, and the hold taken in build_window is released. Clearing the hooks drops whatever they
// captured.
void on_destroy(GtkWidget*, gpointer data) {
  RecPtr rec = rec_of(data);
  if (!rec->alive) return;
  emit(*rec, WindowEvent::Kind::kDestroyed);
  rec->alive = false;
  App::get().unregister_window(rec->label, rec.get());
  g_application_release(g_application_get_default());
  rec->window = nullptr;
  rec->view = nullptr;
  rec->event_hooks.clear();
}

// Compares the event against the last stored geometry, so one configure event can emit both
// events, resized before moved.
gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  WindowRecord& rec = *rec_of(data);
  bool moved = e->x != rec.last_x || e->y != rec.last_y;
  bool resized = e->width != rec.last_w || e->height != rec.last_h;
  rec.last_x = e->x;
  rec.last_y = e->y;
  rec.last_w = e->width;
  rec.last_h = e->height;
  if (resized) emit(rec, WindowEvent::Kind::kResized);
  if (moved) emit(rec, WindowEvent::Kind::kMoved);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  emit(*rec_of(data), WindowEvent::Kind::kFocusGained);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  emit(*rec_of(data), WindowEvent::Kind::kFocusLost);
  return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
  emit(*rec_of(data), WindowEvent::Kind::kScaleChanged);
}

// A null title is passed to the hook as an empty string.
void on_title(GObject* view, GParamSpec*, gpointer data) {
  WindowRecord& rec = *rec_of(data);
  if (!rec.title_hook) return;
  const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  rec.title_hook(rec.label, t ? t : "");
}

// Only navigation actions are checked. Other decision types, views without a hook, and requests
// without a URI go on by default. When the hook answers false, the navigation is ignored, and
// returning TRUE stops other handlers from deciding it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  WindowRecord& rec = *rec_of(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !rec.navigation_hook) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return FALSE;
  if (rec.navigation_hook(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs when the page calls window.close. Destroying the toplevel sets off on_destroy.
void on_view_close(WebKitWebView*, gpointer data) {
  WindowRecord& rec = *rec_of(data);
  if (rec.alive && rec.window) gtk_widget_destroy(GTK_WIDGET(rec.window));
}

// A window.open whose builder waits for WebKit's ready-to-show, when the page's requested
// geometry is known.
struct PendingPopup {
  // Holds the builder returned by new_window_hook until the popup's view is ready to show.
  WindowBuilder builder;
};

// Runs when the ready-to-show handler is disconnected or its view is finalized.
void free_popup(gpointer data, GClosure*) {
  delete static_cast<PendingPopup*>(data);
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* pending = static_cast<PendingPopup*>(data);
  // The builder is moved out first because the disconnect further down runs free_popup, which
  // deletes `pending`.
  WindowBuilder b = std::move(pending->builder);
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
  GdkRectangle g{0, 0, 0, 0};
  webkit_window_properties_get_geometry(props, &g);
  // The page's size is used only when both width and height are positive.
  if (g.width > 0 && g.height > 0) b.inner_size = Size{g.width, g.height};
  // WebKit reports the position in logical pixels; the builder takes physical ones. (0, 0) is
  // also what WebKit reports when the page asked for no position.
  if (g.x != 0 || g.y != 0) {
    // The logical position is scaled by the primary monitor's scale, which build_window divides by
    // again. For example, x 100 at scale 2 becomes 200 here and 100 again in gtk_window_move.
    int scale = 1;
    if (auto m = primary()) scale = std::max(1, int(m->scale));
    b.position = Point{g.x * scale, g.y * scale};
  }
  // Only the first ready-to-show counts.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_ready_to_show), data);
  // An adopted view is neither loaded nor given a page invoke here; on_create already attached
  // one. On failure, the view is destroyed.
  auto built = build_window(std::move(b), view);
  if (!built) gtk_widget_destroy(GTK_WIDGET(view));
  // Drops the reference that on_create took with g_object_ref_sink. When the build succeeds, the
  // window's container holds its own reference.
  g_object_unref(view);
}

// A web view whose main frame runs `init_scripts` before the page's own; `relation` ties it to an
// opener ("related-view") or to the shell's context ("web-context").
WebKitWebView* new_web_view(const char* relation, gpointer related,
                            const std::vector<std::string>& init_scripts) {
  // Each script is injected into the top frame only, at document start, in vector order. The view
  // keeps its own references to the manager and settings, so the local ones are dropped.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (const auto& s : init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  WebKitSettings* settings = webkit_settings_new();
  // `relation` names a construct property and `related` is its value, passed through
  // g_object_new's property list.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, relation, related, "user-content-manager",
                                   ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  return view;
}

// Returning nullptr denies the popup, both when there is no hook and when the hook returns no
// builder. A request without a URI is offered to the hook as an empty string.
GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) {
  WindowRecord& rec = *rec_of(data);
  if (!rec.new_window_hook) return nullptr;
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  auto plan = rec.new_window_hook(uri ? uri : "");
  if (!plan) return nullptr;
  // WebKit needs the returned view to be related to the opener, hence "related-view".
  WebKitWebView* view = new_web_view("related-view", opener, plan->init_scripts);
  // Page calls are carried from the popup's first document on.
  if (const auto& handler = App::get().invoke_handler())
    attach_page_invoke(view, plan->label, handler);
  // Keep the view alive until ready-to-show builds its window.
  g_object_ref_sink(view);
  // The PendingPopup owns the builder until on_ready_to_show or free_popup takes it.
  g_signal_connect_data(view, "ready-to-show", G_CALLBACK(on_ready_to_show),
                        new PendingPopup{std::move(*plan)}, free_popup, GConnectFlags(0));
  return GTK_WIDGET(view);
}

// The icon is used only when the width is positive and the byte count equals width times height
// times 4; a 32x32 icon needs 4096 bytes. The pixbuf reads the config's bytes in place (RGBA, 8
// bits, stride width×4) with no destroy function.
void set_icon(GtkWindow* win) {
  const auto& icon = App::get().config().window_icon;
  if (icon.width <= 0 || icon.rgba.size() != size_t(icon.width) * icon.height * 4) return;
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(icon.rgba.data()),
                                           GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                           icon.width * 4, nullptr, nullptr);
  gtk_window_set_icon(win, pb);
  g_object_unref(pb);
}

// On X11 it returns the server's current time; on other backends, or before the window is
// realized, it returns GDK_CURRENT_TIME.
guint32 server_time(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
#endif
  (void)w;
  return GDK_CURRENT_TIME;
}

}  // namespace

WebKitWebContext* shared_web_context() {
  return g_context;
}
void set_shared_web_context(WebKitWebContext* context) {
  g_context = context;
}

// Main thread only. A missing label or a label that is already registered fails before any widget
// is made; when a popup's build fails this way, on_ready_to_show destroys its adopted view.
Result<WindowRef> build_window(WindowBuilder b, WebKitWebView* adopted_view) {
  assert_main_thread("build_webview_window");
  App& app = App::get();
  if (b.label.empty()) return fail("a window needs a label");
  if (app.find_window(b.label)) return fail("a window labelled " + b.label + " already exists");

  auto rec = std::make_shared<WindowRecord>();
  rec->label = b.label;
  rec->title_hook = std::move(b.title_hook);
  rec->download_hook = std::move(b.download_hook);
  rec->navigation_hook = std::move(b.navigation_hook);
  rec->new_window_hook = std::move(b.new_window_hook);

  WebKitWebView* view = adopted_view;
  if (!view) {
    view = new_web_view("web-context", g_context, b.init_scripts);
  }
  rec->view = view;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(win);
  gtk_window_set_title(rec->window, b.title.c_str());
  set_icon(rec->window);
  gtk_window_set_resizable(rec->window, b.resizable);
  // An owner label that is unknown, or whose window is gone, is ignored.
  if (b.owner) {
    if (auto owner = app.find_window(*b.owner); owner && owner->record()->window)
      gtk_window_set_transient_for(rec->window, owner->record()->window);
  }
  if (b.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = b.min_inner_size->width;
    hints.min_height = b.min_inner_size->height;
    gtk_window_set_geometry_hints(rec->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The minimum size wins. For example, a default of 300x200 with a minimum of 400x300 gives
  // 400x300.
  if (b.inner_size) {
    int w = b.inner_size->width, h = b.inner_size->height;
    if (b.min_inner_size) {
      w = std::max(w, b.min_inner_size->width);
      h = std::max(h, b.min_inner_size->height);
    }
    gtk_window_set_default_size(rec->window, w, h);
  }
  // The position is converted with the primary monitor's scale, not with this window's scale.
  // Physical (300, 200) at scale 2 becomes logical (150, 100). An explicit position takes
  // precedence over centering.
  int scale = 1;
  if (auto m = primary()) scale = std::max(1, int(m->scale));
  if (b.position) {
    gtk_window_move(rec->window, b.position->x / scale, b.position->y / scale);
  } else if (b.centered) {
    gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  }
  if (b.maximized) gtk_window_maximize(rec->window);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  // Each window holds the application; it ends when the last one is gone.
  g_application_hold(g_application_get_default());

  connect(win, "delete-event", on_delete, rec);
  connect(win, "destroy", on_destroy, rec);
  connect(win, "configure-event", on_configure, rec);
  connect(win, "focus-in-event", on_focus_in, rec);
  connect(win, "focus-out-event", on_focus_out, rec);
  connect(win, "notify::scale-factor", on_scale, rec);
  connect(view, "notify::title", on_title, rec);
  connect(view, "decide-policy", on_decide_policy, rec);
  connect(view, "create", on_create, rec);
  connect(view, "close", on_view_close, rec);
  // The string points into rec->label, which lives as long as the record, and the signal handlers
  // hold the record.
  g_object_set_data(G_OBJECT(view), "obx-label", const_cast<char*>(rec->label.c_str()));

  // The record is registered before the page invoke is attached and the URI is loaded, so the
  // label resolves for the page's first calls.
  app.register_window(rec->label, rec);
  if (!adopted_view) {
    if (const auto& handler = app.invoke_handler()) attach_page_invoke(view, rec->label, handler);
  }

  if (!adopted_view) webkit_web_view_load_uri(view, b.url.c_str());
  // When prepare_window is false, only the view is shown and the toplevel stays hidden.
  if (app.prepare_window(rec))
    gtk_widget_show_all(win);
  else
    gtk_widget_show_all(GTK_WIDGET(view));
  // Runs before the WindowRef is returned, on the main thread.
  if (b.after_build) b.after_build(rec->label);
  return WindowRef(rec);
}

const std::string& WindowRef::label() const {
  return record_->label;
}
bool WindowRef::alive() const {
  return record_ && record_->alive;
}

namespace {

// Keeps the record alive until the evaluation callback runs.
struct ScriptRun {
  std::shared_ptr<WindowRecord> rec;
  std::function<void(bool taken)> done;
};

// The unique_ptr frees the run whatever the outcome. `done` gets false only when the script failed
// and the window is already gone.
void on_script_run(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptRun> run(static_cast<ScriptRun*>(data));
  GError* raw = nullptr;
  OwnedRef<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  GErrorPtr error(raw);
  // A page that is still there ran the script, even when it threw.
  run->done(!error || run->rec->alive);
}

}  // namespace

// The early path still calls `done(false)` on the main thread, so `done` always runs there. The
// check is repeated inside on_main because the window can die before the posted task runs.
void WindowRef::run_page_script(std::string script, std::function<void(bool taken)> done) const {
  if (!alive()) {
    if (done) on_main([done = std::move(done)] { done(false); });
    return;
  }
  auto rec = record_;
  on_main([rec, script = std::move(script), done = std::move(done)]() mutable {
    if (!rec->alive || !rec->view) {
      if (done) done(false);
      return;
    }
    // With no `done`, the script is evaluated without a callback and nothing reports back.
    if (!done) {
      webkit_web_view_evaluate_javascript(rec->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return;
    }
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        on_script_run, new ScriptRun{rec, std::move(done)});
  });
}

// On a window that is gone, the hook is dropped without ever being called.
void WindowRef::window_events_hook(WindowEventsHook hook) const {
  on_live_window(record_, [&](WindowRecord& r) { r.event_hooks.push_back(std::move(hook)); });
}

void WindowRef::unminimize() const {
  on_live_window(record_, [](WindowRecord& r) { gtk_window_deiconify(r.window); });
}

void WindowRef::show() const {
  on_live_window(record_, [](WindowRecord& r) { gtk_widget_show(GTK_WIDGET(r.window)); });
}

Result<void> WindowRef::focus() const {
  return with_window<void>(record_, [](WindowRecord& r) -> Result<void> {
    // A present with the X server's time passes the window manager's focus-stealing guard.
    gtk_window_present_with_time(r.window, server_time(r.window));
    return {};
  });
}

// The window is deiconified, then shown, then presented with the server time, so a minimized or
// hidden window ends up in front.
Result<void> WindowRef::restore_and_focus() const {
  return with_window<void>(record_, [](WindowRecord& r) -> Result<void> {
    gtk_window_deiconify(r.window);
    gtk_widget_show(GTK_WIDGET(r.window));
    gtk_window_present_with_time(r.window, server_time(r.window));
    return {};
  });
}

void WindowRef::close() const {
  on_live_window(record_, [](WindowRecord& r) { gtk_window_close(r.window); });
}

void WindowRef::retitle(const std::string& title) const {
  on_live_window(record_, [&](WindowRecord& r) { gtk_window_set_title(r.window, title.c_str()); });
}

Result<std::string> WindowRef::title() const {
  return with_window<std::string>(record_, [](WindowRecord& r) -> Result<std::string> {
    const char* t = gtk_window_get_title(r.window);
    return std::string(t ? t : "");
  });
}

Result<bool> WindowRef::has_focus() const {
  return with_window<bool>(record_, [](WindowRecord& r) -> Result<bool> {
    return bool(gtk_window_is_active(r.window));
  });
}

// Frame extents include the window manager's decorations. An unrealized window fails instead of
// reporting zeros.
Result<Rect> WindowRef::frame() const {
  return with_window<Rect>(record_, [](WindowRecord& r) -> Result<Rect> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gw) return fail("window is not realized");
    GdkRectangle f;
    gdk_window_get_frame_extents(gw, &f);
    int s = scale_of(r.window);
    return Rect{f.x * s, f.y * s, f.width * s, f.height * s};
  });
}

// The inner size comes from gtk_window_get_size in logical pixels and is scaled like the frame.
Result<WindowMetrics> WindowRef::metrics() const {
  return with_window<WindowMetrics>(record_, [](WindowRecord& r) -> Result<WindowMetrics> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gw) return fail("window is not realized");
    WindowMetrics m;
    int s = scale_of(r.window);
    m.scale = s;
    m.maximized = gtk_window_is_maximized(r.window);
    GdkRectangle f;
    gdk_window_get_frame_extents(gw, &f);
    m.outer_position = Point{f.x * s, f.y * s};
    m.outer_size = Size{f.width * s, f.height * s};
    int w = 0, h = 0;
    gtk_window_get_size(r.window, &w, &h);
    m.inner_size = Size{w * s, h * s};
    return m;
  });
}

// Integer division truncates: physical (301, 200) at scale 2 moves the window to logical (150,
// 100).
void WindowRef::move(Point p) const {
  on_live_window(record_, [&](WindowRecord& r) {
    int s = scale_of(r.window);
    gtk_window_move(r.window, p.x / s, p.y / s);
  });
}

// For example, an outer 1600x1200 at scale 2 is 800x600 logical. With a frame of 810x630 around
// 800x600 content, fw is 10 and fh is 30, giving a content size of 790x570. When the window is not
// realized, nothing is subtracted, and each side is at least 1.
void WindowRef::resize(Size size) const {
  on_live_window(record_, [&](WindowRecord& r) {
    int s = scale_of(r.window);
    // The size asked for is the outer one; take the frame off to size the content.
    int fw = 0, fh = 0;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window))) {
      GdkRectangle f;
      gdk_window_get_frame_extents(gw, &f);
      int w = 0, h = 0;
      gtk_window_get_size(r.window, &w, &h);
      fw = std::max(0, f.width - w);
      fh = std::max(0, f.height - h);
    }
    gtk_window_resize(r.window, std::max(1, size.width / s - fw),
                      std::max(1, size.height / s - fh));
  });
}

Result<bool> WindowRef::is_fullscreen() const {
  return with_window<bool>(record_, [](WindowRecord& r) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    if (!gw) return fail("window is not realized");
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

void WindowRef::set_fullscreen(bool on) const {
  on_live_window(record_, [&](WindowRecord& r) {
    if (on)
      gtk_window_fullscreen(r.window);
    else
      gtk_window_unfullscreen(r.window);
  });
}

// Finds the monitor GDK says holds the window; a window that is not realized fails.
Result<Monitor> WindowRef::current_monitor() const {
  return with_window<Monitor>(record_, [](WindowRecord& r) -> Result<Monitor> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(r.window));
    GdkDisplay* d = gdk_display_get_default();
    if (!gw || !d) return fail("window is not realized");
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
    if (!m) return fail("no monitor");
    return monitor_info(m);
  });
}

// Does not read the record, so it answers even after the window is gone.
Result<std::vector<Monitor>> WindowRef::monitors() const {
  return main_sync([] { return all_monitors(); });
}

Result<Monitor> WindowRef::primary_monitor() const {
  return main_sync([] { return primary(); });
}

// `fn` is never called when the window is gone.
void WindowRef::with_native_webview(const std::function<void(WebKitWebView*)>& fn) const {
  on_live_window(record_, [&](WindowRecord& r) { fn(r.view); });
}

// The same enumeration as the WindowRef variant, without needing a window.
Result<std::vector<Monitor>> App::monitors() const {
  return main_sync([] { return all_monitors(); });
}

Result<Monitor> App::primary_monitor() const {
  return main_sync([] { return primary(); });
}

}  // namespace platform

#include "platform/webview/window_state.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/base/gobject_ptr.h"
#include "platform/base/small_file.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "platform/webview/window_record.h"

namespace platform {
namespace {

// One kept window while it is open. Main thread only.
struct Kept {
  std::string label;
  GtkWindow* window = nullptr;  // cleared when the window is destroyed
  NormalGeometry normal;
  guint zoom_check = 0;  // the pending look at a new maximize or fullscreen, if any
};

class Keeper {
 public:
  explicit Keeper(WindowStateOptions options) : options_(std::move(options)) {}

  bool keeps(const std::string& label) const { return !options_.filter || options_.filter(label); }
  uint32_t flags() const { return options_.flags; }

  // Main thread: the state saved for `label`, the latest snapshot before the file.
  std::optional<WindowState> saved(const std::string& label) {
    {
      std::lock_guard lock(snapshot_mutex_);
      if (auto it = snapshot_.find(label); it != snapshot_.end()) return it->second;
    }
    auto states = read_file();
    if (auto it = states.find(label); it != states.end()) return it->second;
    return std::nullopt;
  }

  void snapshot(const std::string& label, const WindowState& now, uint32_t flags) {
    std::lock_guard lock(snapshot_mutex_);
    auto it = snapshot_.find(label);
    WindowState base = it != snapshot_.end() ? it->second : WindowState{};
    snapshot_[label] = merge_window_state(std::move(base), now, flags);
  }

  // Writes every snapshot over the entries already in the file. Any thread.
  Result<void> write() {
    std::lock_guard lock(file_mutex_);
    auto path = file_path();
    if (!path) return {};
    WindowStates states = read_file();
    {
      std::lock_guard snap(snapshot_mutex_);
      // Nothing was ever kept: leave the file as it is, or missing.
      if (snapshot_.empty()) return {};
      for (const auto& [label, s] : snapshot_) states[label] = s;
    }
    std::string text = window_states_json(states);
    GCharPtr folder(g_path_get_dirname(path->c_str()));
    if (g_mkdir_with_parents(folder.get(), 0700) != 0)
      return fail("cannot create " + std::string(folder.get()));
    GError* err = nullptr;
    if (!g_file_set_contents(path->c_str(), text.data(), gssize(text.size()), &err)) {
      GErrorPtr owned(err);
      return fail(owned->message);
    }
    return {};
  }

  std::vector<std::shared_ptr<Kept>> kept;  // main thread only

 private:
  std::optional<std::string> file_path() const {
    // Looked up at each use: the app identifier is known only once the configuration is set.
    auto folder = App::get().app_config_folder();
    if (!folder) return std::nullopt;
    return (*folder / options_.file_name).string();
  }

  WindowStates read_file() const {
    auto path = file_path();
    if (!path) return {};
    auto text = read_small_file(*path);
    if (!text) return {};
    return parse_window_states(*text);
  }

  const WindowStateOptions options_;
  std::mutex file_mutex_;      // one write at a time
  std::mutex snapshot_mutex_;  // guards snapshot_
  WindowStates snapshot_;
};

Keeper* g_keeper = nullptr;

bool zoomed_state(GdkWindowState s) {
  return (s & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0;
}

GdkWindowState state_of(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

struct Live {
  Point position;
  Size size;
};

std::optional<Live> live_geometry(GtkWindow* w) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) return std::nullopt;
  Live g;
  // With the default gravity this is the frame's top-left corner, the point gtk_window_move
  // places.
  gtk_window_get_position(w, &g.position.x, &g.position.y);
  gtk_window_get_size(w, &g.size.width, &g.size.height);
  return g;
}

// How long after a maximize or fullscreen the window manager has surely applied its geometry.
constexpr guint kZoomSettleMs = 200;

// Whether the configure last taken for normal geometry was in fact the zoom's own: the window
// manager may send it before the state change, or after. Once the zoom has settled, the window's
// geometry tells.
void check_zoom(Kept& k) {
  if (k.zoom_check) {
    g_source_remove(k.zoom_check);
    k.zoom_check = 0;
  }
  if (!k.window || !zoomed_state(state_of(k.window))) return;
  if (auto g = live_geometry(k.window)) k.normal.zoomed(g->position, g->size);
}

gboolean on_zoom_settled(gpointer data) {
  Kept& k = **static_cast<std::shared_ptr<Kept>*>(data);
  k.zoom_check = 0;  // this source ends now
  check_zoom(k);
  return G_SOURCE_REMOVE;
}

void free_kept_ref(gpointer data) {
  delete static_cast<std::shared_ptr<Kept>*>(data);
}

WindowState sample(Kept& k) {
  WindowState s;
  if (k.zoom_check) check_zoom(k);
  GdkWindowState st = state_of(k.window);
  if (!zoomed_state(st)) {
    if (auto g = live_geometry(k.window)) k.normal.configured(g->position, g->size);
  }
  s.size = k.normal.size();
  s.position = k.normal.position();
  s.maximized = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = bool(gtk_widget_get_visible(GTK_WIDGET(k.window)));
  s.decorated = bool(gtk_window_get_decorated(k.window));
  return s;
}

void take_snapshots(uint32_t flags) {
  for (auto& k : g_keeper->kept)
    if (k->window) g_keeper->snapshot(k->label, sample(*k), flags);
}

Kept& kept_of(gpointer data) {
  return **static_cast<std::shared_ptr<Kept>*>(data);
}

void free_kept(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Kept>*>(data);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  Kept& k = kept_of(data);
  if (!k.window || zoomed_state(state_of(k.window))) return FALSE;
  if (auto g = live_geometry(k.window)) k.normal.configured(g->position, g->size);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto& kept = *static_cast<std::shared_ptr<Kept>*>(data);
  Kept& k = *kept;
  if (!k.window) return FALSE;
  if (!(e->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))) return FALSE;
  if (zoomed_state(e->new_window_state)) {
    if (!k.zoom_check)
      k.zoom_check = g_timeout_add_full(G_PRIORITY_DEFAULT, kZoomSettleMs, on_zoom_settled,
                                        new std::shared_ptr<Kept>(kept), free_kept_ref);
    return FALSE;
  }
  if (k.zoom_check) {
    g_source_remove(k.zoom_check);
    k.zoom_check = 0;
  }
  if (auto g = live_geometry(k.window)) k.normal.configured(g->position, g->size);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  Kept& k = kept_of(data);
  // The window may be gone by the time the application ends.
  if (k.window) g_keeper->snapshot(k.label, sample(k), g_keeper->flags());
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Kept& k = kept_of(data);
  if (k.zoom_check) {
    g_source_remove(k.zoom_check);
    k.zoom_check = 0;
  }
  k.window = nullptr;
  std::erase_if(g_keeper->kept, [&](const auto& p) { return p.get() == &k; });
}

template <class Fn>
void connect_kept(GtkWindow* w, const char* signal, Fn fn, const std::shared_ptr<Kept>& k) {
  g_signal_connect_data(w, signal, G_CALLBACK(fn), new std::shared_ptr<Kept>(k), free_kept,
                        GConnectFlags(0));
}

std::vector<Rect> monitor_rects() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    out.push_back(Rect{g.x, g.y, g.width, g.height});
  }
  return out;
}

// Gives the new window its saved state; answers whether it is shown.
bool restore(const std::shared_ptr<WindowRecord>& rec) {
  if (!g_keeper->keeps(rec->label)) return true;
  GtkWindow* w = rec->window;
  auto k = std::make_shared<Kept>();
  k->label = rec->label;
  k->window = w;
  int dw = 0, dh = 0;
  gtk_window_get_default_size(w, &dw, &dh);
  std::optional<Size> default_size;
  if (dw > 0 && dh > 0) default_size = Size{dw, dh};
  k->normal.seed(std::nullopt, default_size);

  uint32_t flags = g_keeper->flags();
  if (auto s = g_keeper->saved(rec->label)) {
    std::optional<Point> position;
    if ((flags & kStateDecorations) && s->decorated) gtk_window_set_decorated(w, *s->decorated);
    if ((flags & kStateSize) && s->size) {
      gtk_window_set_default_size(w, s->size->width, s->size->height);
      default_size = s->size;
    }
    if ((flags & kStatePosition) && s->position &&
        place_on_screen(*s->position, default_size, monitor_rects())) {
      // A window manager honours a position asked for before the window is mapped.
      gtk_window_set_position(w, GTK_WIN_POS_NONE);
      gtk_window_move(w, s->position->x, s->position->y);
      position = s->position;
    }
    k->normal.seed(position, default_size);
    if ((flags & kStateMaximized) && s->maximized) {
      if (*s->maximized)
        gtk_window_maximize(w);
      else
        gtk_window_unmaximize(w);
    }
    if ((flags & kStateFullscreen) && s->fullscreen) {
      if (*s->fullscreen)
        gtk_window_fullscreen(w);
      else
        gtk_window_unfullscreen(w);
    }
    // A saved "visible": false is not restored: nothing would ever show the window again, and a
    // start would leave the person with no window at all.
  }

  connect_kept(w, "configure-event", on_configure, k);
  connect_kept(w, "window-state-event", on_window_state, k);
  connect_kept(w, "delete-event", on_delete, k);
  connect_kept(w, "destroy", on_destroy, k);
  g_keeper->kept.push_back(std::move(k));
  return true;
}

}  // namespace

void window_state_keeper(WindowStateOptions options) {
  assert_main_thread("window_state_keeper");
  if (g_keeper) {
    std::fprintf(stderr, "window_state_keeper registered twice\n");
    std::abort();
  }
  g_keeper = new Keeper(std::move(options));
  App& app = App::get();
  app.set_window_prepare_hook(restore);
  app.add_exit_hook([] {
    take_snapshots(g_keeper->flags());
    // Nothing can be reported any more at exit.
    (void)g_keeper->write();
  });
}

Result<void> store_window_state(uint32_t flags) {
  if (!g_keeper) return fail("no window-state keeper");
  main_sync([flags] { take_snapshots(flags); });
  return g_keeper->write();
}

}  // namespace platform

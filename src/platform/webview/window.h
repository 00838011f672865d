// Webview windows: the builder, the hooks a builder carries, and the operations on a built window.
// Window operations may be called from any thread; they hop to the main thread and wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/webview/geometry.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;

namespace platform {

struct WindowEvent {
  enum class Kind {
    kResized,
    kMoved,
    kCloseRequested,
    kDestroyed,
    kFocusGained,
    kFocusLost,
    kScaleChanged,
  };
  Kind kind;
};
using WindowEventsHook = std::function<void(const WindowEvent&)>;

// Answers whether a navigation to `url` may go ahead.
using NavigationHook = std::function<bool(const std::string& url)>;
// Told each new document title of the window with `label`.
using TitleHook = std::function<void(const std::string& label, const std::string& title)>;
// Told of each download a page of the window starts; the hook may keep it and choose its
// destination later. Runs on the main thread.
using DownloadHook = std::function<void(const std::string& label, WebKitDownload* download)>;

struct WindowBuilder;
// Asked when a page opens a window: gives the builder of the new window, or none to deny. The
// platform relates the new web view to the opener and applies the page's requested size and
// position before building it.
using NewWindowHook = std::function<std::optional<WindowBuilder>(const std::string& url)>;

struct WindowBuilder {
  std::string label;
  std::string url;
  std::string title;
  std::optional<Size> inner_size;      // logical pixels
  std::optional<Size> min_inner_size;  // logical pixels
  std::optional<Point> position;       // outer position, physical pixels
  bool maximized = false;
  bool resizable = true;
  bool centered = false;
  std::optional<std::string> owner;  // label of the window this one stays above
  // Main-frame scripts that run at document start, in this order, before the page's own.
  std::vector<std::string> init_scripts;
  NewWindowHook new_window_hook;
  NavigationHook navigation_hook;
  TitleHook title_hook;
  DownloadHook download_hook;
  // Runs on the main thread once the window is built (and shown).
  std::function<void(const std::string& label)> after_build;

  WindowBuilder& add_init_script(std::string script) {
    init_scripts.push_back(std::move(script));
    return *this;
  }
};

struct WindowMetrics {
  bool maximized = false;
  Point outer_position;  // physical
  Size outer_size;       // physical
  Size inner_size;       // physical
  double scale = 1.0;
};

struct Monitor {
  Rect rect;  // physical
  double scale = 1.0;
  std::string name;
};

struct WindowRecord;

// A handle of one built window. Once the window was destroyed, the operations without an answer
// do nothing and those with one fail with "window is gone".
class WindowRef {
 public:
  explicit WindowRef(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}

  const std::string& label() const;
  bool alive() const;

  // Hands a script to the window's page; no result. Any thread. `done`, when given, is called
  // once on the main thread: false when the window went before its page ran the script.
  void run_page_script(std::string script, std::function<void(bool taken)> done = {}) const;
  // Adds an event handler; handlers run on the main thread.
  void window_events_hook(WindowEventsHook hook) const;
  void unminimize() const;
  void show() const;
  Result<void> focus() const;
  // Un-minimizes, shows and focuses.
  Result<void> restore_and_focus() const;
  void close() const;
  void retitle(const std::string& title) const;
  Result<std::string> title() const;
  Result<bool> has_focus() const;
  Result<WindowMetrics> metrics() const;
  Result<Rect> frame() const;             // outer position and size, physical
  void move(Point outer_position) const;  // physical
  void resize(Size outer_size) const;     // physical
  Result<bool> is_fullscreen() const;
  void set_fullscreen(bool on) const;
  Result<Monitor> current_monitor() const;
  Result<std::vector<Monitor>> monitors() const;
  Result<Monitor> primary_monitor() const;
  // Runs `fn` with the native web view on the main thread and waits for it.
  void with_native_webview(const std::function<void(WebKitWebView*)>& fn) const;

  std::shared_ptr<WindowRecord> record() const { return record_; }

 private:
  std::shared_ptr<WindowRecord> record_;
};

}  // namespace platform

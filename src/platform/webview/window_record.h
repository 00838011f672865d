// Internal: what the platform keeps for one built window. Touched on the main thread only, except
// `label` and `alive`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/webview/window.h"

namespace platform {

struct WindowRecord {
  std::string label;
  std::atomic<bool> alive{true};
  GtkWindow* window = nullptr;  // owned by GTK while alive
  WebKitWebView* view = nullptr;
  std::vector<WindowEventsHook> event_hooks;
  TitleHook title_hook;
  DownloadHook download_hook;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
  // Last outer position and size seen in a configure event, to tell moves from resizes.
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
};

// Builds the window around `adopted_view` when given (the view WebKit made for a page's
// window.open), else around a new view in the shared web context.
Result<WindowRef> build_window(WindowBuilder builder, WebKitWebView* adopted_view);
// Registers a scheme that the shell serves on `context`: secure, like https, and answered by
// `callback`. The application and the probes that stand in for it register theirs this way.
void register_shell_scheme(WebKitWebContext* context, const char* scheme,
                           WebKitURISchemeRequestCallback callback, gpointer data);
// The web context every shell view shares; created by the application at start.
WebKitWebContext* shared_web_context();
void set_shared_web_context(WebKitWebContext* context);

}  // namespace platform

// A small program on the platform layer that end-to-end tests drive through its standard input:
// it opens one window, shows dialogs, keeps the window state of "main" and runs the download
// prompt, and prints every answer as one JSON line on its standard output.
//
// Arguments (key=value, so that GApplication leaves them alone): label=NAME (default main),
// app=APP_ID, keep (register the window-state keeper for "main"), maximized, size=WxH,
// url=URL. Commands are JSON lines such as {"cmd":"pick","id":1,"kind":"open"}; closing the
// input quits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "files/download_prompt.h"
#include "platform/base/json.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "platform/webview/dialogs.h"
#include "platform/webview/window_record.h"
#include "platform/webview/window_state.h"

namespace {

using platform::Json;

// Guards the output: answers come at once from the reader thread, detached worker threads and
// main-thread callbacks, and two lines written into each other would not parse.
std::mutex g_out_mutex;

void say(const Json& line) {
  std::lock_guard lock(g_out_mutex);
  // Invalid UTF-8 in a path or error text is replaced instead of thrown, so say cannot throw out
  // of a signal callback or a detached thread.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed after every line, so a test reading the pipe sees each answer at once rather than when
  // the buffer fills.
  std::fflush(stdout);
}

Json picked_json(const platform::Picked& picked) {
  // A cancelled dialog answers JSON null; otherwise the picked value is converted as Picked holds
  // it.
  if (!picked) return nullptr;
  return Json(*picked);
}

// A key that is absent or not a string gives none, so a wrong type is ignored rather than read.
std::optional<std::string> opt_string(const Json& cmd, const char* key) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

platform::FileDialog dialog_of(const Json& cmd) {
  platform::FileDialog d;
  // Any kind other than open-many, save or folder keeps FileDialog's default kind; that covers
  // "open" and any misspelling.
  std::string kind = cmd.value("kind", "open");
  if (kind == "open-many") d.kind = platform::PickKind::kOpenFiles;
  if (kind == "save") d.kind = platform::PickKind::kSaveFile;
  if (kind == "folder") d.kind = platform::PickKind::kFolder;
  d.title = opt_string(cmd, "title");
  d.folder = opt_string(cmd, "folder");
  d.file_name = opt_string(cmd, "name");
  d.parent = opt_string(cmd, "parent");
  if (auto it = cmd.find("filters"); it != cmd.end() && it->is_array()) {
    // Each filter's missing name becomes "" and its missing extension list becomes empty.
    for (const Json& f : *it)
      d.filters.push_back({f.value("name", ""), f.value("extensions", std::vector<std::string>{})});
  }
  return d;
}

platform::MessageBox box_of(const Json& cmd) {
  platform::MessageBox box;
  box.title = cmd.value("title", "");
  box.text = cmd.value("text", "");
  // Every kind but warning and error, "info" included, keeps MessageBox's default kind.
  std::string kind = cmd.value("kind", "info");
  if (kind == "warning") box.kind = platform::MessageKind::kWarning;
  if (kind == "error") box.kind = platform::MessageKind::kError;
  box.parent = opt_string(cmd, "parent");
  return box;
}

// Runs `fn` with the live GtkWindow of `label` on the main thread.
template <class F>
Json with_gtk_window(const std::string& label, F&& fn) {
  // The lookup and fn run through main_sync, and its Json is the answer. A missing window, or a
  // record without a GtkWindow, answers an error naming the label and never calls fn.
  return platform::main_sync([&]() -> Json {
    auto w = platform::App::get().find_window(label);
    if (!w || !w->record()->window) return Json{{"error", "no window " + label}};
    return fn(w->record()->window, w->record()->view);
  });
}

// Position and size as GTK reports them, plus state flags from the GdkWindow. Before the window is
// realized there is no GdkWindow, so maximized and fullscreen both read false.
Json geometry(GtkWindow* w) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(w, &x, &y);
  gtk_window_get_size(w, &width, &height);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  return Json{{"x", x},
              {"y", y},
              {"width", width},
              {"height", height},
              {"maximized", bool(st & GDK_WINDOW_STATE_MAXIMIZED)},
              {"fullscreen", bool(st & GDK_WINDOW_STATE_FULLSCREEN)},
              {"visible", bool(gtk_widget_get_visible(GTK_WIDGET(w)))},
              {"decorated", bool(gtk_window_get_decorated(w))}};
}

// The destination is empty when WebKit reports none.
void on_download_finished(WebKitDownload* d, gpointer) {
  const char* dest = webkit_download_get_destination(d);
  say({{"download", "finished"}, {"destination", dest ? dest : ""}});
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  say({{"download", "failed"}, {"error", error ? error->message : ""}});
}

// Every download in a probe window prints started with its label, reports finished or failed
// through the download's signals, and asks the app's download prompt for a path. The path is
// printed as granted when the callback receives one.
void probe_download_hook(const std::string& label, WebKitDownload* download) {
  say({{"download", "started"}, {"label", label}});
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  obx::ask_download_path(label, download, [](const std::string& path) {
    say({{"granted", path}});
  });
}

// Every probe window opens at 800x600 with the probe's download hook; only the first window can be
// given another size through size=.
platform::WindowBuilder builder_for(const std::string& label, const std::string& url) {
  platform::WindowBuilder b;
  b.label = label;
  b.url = url;
  b.title = "probe " + label;
  b.inner_size = platform::Size{800, 600};
  b.download_hook = probe_download_hook;
  return b;
}

void run_command(const Json& cmd) {
  std::string name = cmd.value("cmd", "");
  // The id is echoed back as given, of any JSON type, or null when absent. Answers finish out of
  // order across threads, so the test matches them by this id.
  Json id = cmd.value("id", Json());
  std::string label = cmd.value("label", "main");
  // id is captured by value, because the answer may run on a thread or callback long after
  // run_command has returned.
  auto answer = [id](Json body) {
    body["id"] = id;
    say(body);
  };

  if (name == "pick") {
    std::string mode = cmd.value("mode", "wait");
    auto dialog = dialog_of(cmd);
    // wait blocks a fresh detached thread on the dialog. main starts the callback form from the
    // main thread. Any other mode starts it from the reader thread. The answer reports on_main so
    // the test can see which thread ran the callback.
    if (mode == "wait") {
      std::thread([dialog, answer] {
        answer({{"picked", picked_json(platform::wait_pick_dialog(dialog))}});
      }).detach();
    } else if (mode == "main") {
      platform::on_main([dialog, answer] {
        platform::assert_main_thread("probe pick");
        platform::pick_dialog(dialog, [answer](platform::Picked p) {
          answer({{"picked", picked_json(p)}, {"on_main", platform::on_main_thread()}});
        });
      });
    } else {
      platform::pick_dialog(dialog, [answer](platform::Picked p) {
        answer({{"picked", picked_json(p)}, {"on_main", platform::on_main_thread()}});
      });
    }
  } else if (name == "message") {
    auto box = box_of(cmd);
    if (cmd.value("mode", "wait") == "wait") {
      std::thread([box, answer] {
        platform::wait_message(box);
        answer({{"closed", true}});
      }).detach();
    } else {
      // Outside wait mode a message answers twice under the same id: shown at once, then closed
      // when the box goes away.
      platform::show_message(box, [answer] { answer({{"closed", true}}); });
      answer({{"shown", true}});
    }
  } else if (name == "ask") {
    auto box = box_of(cmd);
    platform::Choice choice;
    // Only string values override the Choice's own button labels.
    if (auto a = opt_string(cmd, "accept")) choice.accept = *a;
    if (auto r = opt_string(cmd, "refuse")) choice.refuse = *r;
    if (cmd.value("mode", "wait") == "wait") {
      std::thread([box, choice, answer] {
        answer({{"answer", platform::wait_ok_cancel(box, choice)}});
      }).detach();
    } else {
      platform::ask_ok_cancel(box, choice, [answer](bool yes) { answer({{"answer", yes}}); });
    }
  } else if (name == "store") {
    // flags defaults to all state flags; a failed store answers with its error text.
    auto stored = platform::store_window_state(cmd.value("flags", platform::kAllStateFlags));
    answer(stored ? Json{{"stored", true}} : Json{{"error", stored.error()}});
  } else if (name == "geometry") {
    answer(with_gtk_window(label, [](GtkWindow* w, WebKitWebView*) { return geometry(w); }));
  } else if (name == "maximize" || name == "unmaximize" || name == "fullscreen" || name == "move" ||
             name == "resize" || name == "undecorate") {
    // Missing coordinates and sizes default to 0; only the one action named by the command is
    // applied.
    int x = cmd.value("x", 0), y = cmd.value("y", 0);
    int w = cmd.value("width", 0), h = cmd.value("height", 0);
    // Captures name, x, y, w and h by reference into the main-thread call.
    answer(with_gtk_window(label, [&](GtkWindow* win, WebKitWebView*) {
      if (name == "maximize") gtk_window_maximize(win);
      if (name == "unmaximize") gtk_window_unmaximize(win);
      if (name == "fullscreen") gtk_window_fullscreen(win);
      if (name == "move") gtk_window_move(win, x, y);
      if (name == "resize") gtk_window_resize(win, w, h);
      if (name == "undecorate") gtk_window_set_decorated(win, FALSE);
      return Json{{"done", true}};
    }));
  } else if (name == "window") {
    auto built = platform::App::get().build_webview_window(
        builder_for(label, cmd.value("url", "about:blank")));
    answer(built ? Json{{"built", label}} : Json{{"error", built.error()}});
  } else if (name == "download" || name == "navigate") {
    std::string url = cmd.value("url", "");
    answer(with_gtk_window(label, [&](GtkWindow*, WebKitWebView* view) {
      if (name == "download") {
        // Only this function's reference to the download is dropped; the download itself is not
        // cancelled here.
        WebKitDownload* d = webkit_web_view_download_uri(view, url.c_str());
        g_object_unref(d);
      } else {
        webkit_web_view_load_uri(view, url.c_str());
      }
      return Json{{"done", true}};
    }));
  } else if (name == "destroy") {
    // destroy tears the GtkWindow down directly, while close goes through the platform's window
    // close, so the test can drive both paths.
    answer(with_gtk_window(label, [](GtkWindow* w, WebKitWebView*) {
      gtk_widget_destroy(GTK_WIDGET(w));
      return Json{{"done", true}};
    }));
  } else if (name == "close") {
    auto w = platform::App::get().find_window(label);
    if (w) w->close();
    // Answers done whenever the window was found; the close result itself is not looked at.
    answer(w ? Json{{"done", true}} : Json{{"error", "no window"}});
  } else if (name == "quit") {
    // The answer is written before the quit is queued, so the test still receives it.
    answer({{"done", true}});
    platform::on_main([] { g_application_quit(g_application_get_default()); });
  } else {
    answer({{"error", "unknown command " + name}});
  }
}

// Runs on its own detached thread. Blank lines are skipped. A line that is not a JSON object
// answers bad command with no id.
void read_commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json cmd = Json::parse(line, nullptr, false);
    if (cmd.is_discarded() || !cmd.is_object()) {
      say({{"error", "bad command"}});
      continue;
    }
    run_command(cmd);
  }
  // End of input quits the application, from the main thread.
  platform::on_main([] { g_application_quit(g_application_get_default()); });
}

}  // namespace

// An argument without = becomes a key with an empty value, so keep and maximized work as bare
// words. Unknown keys are ignored, and a later repeat of a key wins.
int main(int argc, char** argv) {
  std::string label = "main", app_id = "org.ombrixsoftware.tamsic.probe", url = "about:blank";
  bool keep = false, maximized = false;
  std::optional<platform::Size> size;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    std::string key = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "label") label = value;
    if (key == "app") app_id = value;
    if (key == "url") url = value;
    if (key == "keep") keep = true;
    if (key == "maximized") maximized = true;
    if (key == "size") {
      int w = 0, h = 0;
      // size takes text such as 1024x768; anything sscanf cannot read as two numbers leaves the
      // 800x600 default.
      if (std::sscanf(value.c_str(), "%dx%d", &w, &h) == 2) size = platform::Size{w, h};
    }
  }

  platform::App& app = platform::App::get();
  // Second instances are handed to a callback that does nothing.
  app.single_instance_service(app_id, argc, argv, [](platform::HandOver) {});
  if (keep) {
    platform::WindowStateOptions options;
    // Only the window labelled main is kept, whatever label this run opens.
    options.filter = [](const std::string& l) { return l == "main"; };
    platform::window_state_keeper(std::move(options));
  }
  // The hook copies the parsed arguments. ready is printed only after the first window was built,
  // and commands are read only from then on, so no command can arrive before that window exists.
  app.setup_hook([=](platform::App& a) -> platform::Result<void> {
    auto b = builder_for(label, url);
    if (size) b.inner_size = size;
    b.maximized = maximized;
    auto built = a.build_webview_window(std::move(b));
    if (!built) return platform::fail(built.error());
    say({{"event", "ready"}, {"label", label}});
    std::thread(read_commands).detach();
    return {};
  });
  int status = app.run_application();
  // Printed after the run loop ends, whether the quit came from the quit command or from the end
  // of input.
  say({{"event", "exit"}});
  return status;
}

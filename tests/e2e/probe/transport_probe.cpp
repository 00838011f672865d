// End-to-end probe of the page command transport, in a real window: the pages under
// sites/transport call the invoke function (JSON and raw bodies both ways, errors, late and
// dropped answers, popups, documents that moved on, the back/forward cache, foreign and data:
// pages) and report each check back through it. Exits 0 when every check passed.
//
//   transport_probe <sites folder>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/webview/page_invoke.h"
#include "platform/webview/window_record.h"

namespace {

namespace fs = std::filesystem;
using platform::Body;
using platform::Json;
using platform::PageCall;
using platform::Reply;

// A step whose page sends no matching done within this many seconds is recorded as timed out, and
// the next step starts.
constexpr int kStepSeconds = 40;

// All probe state, reached through the global g from GLib callbacks that are given no user data.
struct Probe {
  fs::path sites;
  WebKitWebView* view = nullptr;
  std::string foreign_origin;  // http://127.0.0.1:PORT
  // Top-level windows made for pages' popups; close_popups destroys them all.
  std::vector<GtkWidget*> popups;
  int popup_count = 0;
  // Replies kept unanswered by hold and hold_then_kill, answered later from a timer.
  std::vector<Reply> held;
  // Calls of a page that is about to go, answered once the next page asks: the answer then
  // finds the page gone (or cached) whatever the machine's speed.
  std::vector<Reply> late_held;
  // release_late calls still waiting for a held late call to arrive.
  std::vector<Reply> release_waiting;
  // Check name -> passed; a name reported again stays passed only if every report passed.
  std::map<std::string, bool> results;
  int failures = 0;
  struct Tagged {
    std::string tag;
    std::string origin;
    bool view_showed_app;  // the view's address was already an app address
  };
  // whoami calls that carried a tag, checked in finish against the foreign origin.
  std::vector<Tagged> tagged;
  std::atomic<int> late_answers{0};
  // Named step actions, run in order; step indexes the current one, and step_timer is its timeout
  // source, 0 when none is set.
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  size_t step = 0;
  guint step_timer = 0;
};
Probe* g = nullptr;

// Prints one ok or FAIL line per report, and each FAIL adds to failures. For repeats, ok then FAIL
// leaves the name failed, and FAIL then ok keeps it failed.
void record(const std::string& name, bool ok, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ",
              detail.c_str());
  std::fflush(stdout);
  if (!ok) ++g->failures;
  auto [it, fresh] = g->results.emplace(name, ok);
  if (!fresh) it->second = it->second && ok;
}

// found tells whether the file opened; a missing file gives empty text with found false.
std::string read_file(const fs::path& p, bool* found) {
  std::ifstream in(p, std::ios::binary);
  *found = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A site file for a request path, or nothing for a path outside the folder.
std::optional<fs::path> site_file(const std::string& path) {
  // One leading slash is stripped. An empty path, or one with .. anywhere (even "a..b"), is
  // refused, so no request can climb out of the sites folder with a ...
  std::string rel = path.empty() || path[0] != '/' ? path : path.substr(1);
  if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
  return g->sites / rel;
}

const char* mime_of(const fs::path& p) {
  // Only .js is served as JavaScript; every other file, even one with no extension, goes out as
  // HTML.
  return p.extension() == ".js" ? "text/javascript" : "text/html";
}

uint8_t pattern_byte(size_t i) {
  // Byte i of every raw answer, for example i=0 gives 3, i=1 gives 10, and i=37 gives 262 & 255 =
  // 6.
  return static_cast<uint8_t>((i * 7 + 3) & 255);
}

uint32_t fnv1a(std::string_view bytes) {
  // A 32-bit FNV-1a hash, so take can sum up a received body in its size and one number.
  uint32_t h = 0x811c9dc5;
  for (unsigned char c : bytes) h = (h ^ c) * 0x01000193;
  return h;
}

// An answer of n pattern bytes: in memory, in a sealed memfd, or in an unsealed temporary file.
Body pattern_body(size_t n, const std::string& mode) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(pattern_byte(i));
  if (mode == "memory") return Body::from_bytes(std::move(bytes));
  int fd = -1;
  if (mode == "memfd") {
    // memfd mode makes an anonymous file that allows sealing; every other mode except memory uses
    // a temporary file.
    fd = memfd_create("probe-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "probe-answer-XXXXXX").string();
    fd = mkstemp(tmpl.data());
    // Unlinked at once: the descriptor alone keeps the data, and no name is left behind in the
    // temporary folder.
    unlink(tmpl.c_str());
  }
  // give's handler catches this and answers it as an error text.
  if (fd < 0) throw std::runtime_error("cannot make the answer file");
  // With n = 0 nothing is written, giving an empty body in either file mode.
  if (n > 0 && write(fd, bytes.data(), n) != static_cast<ssize_t>(n))
    throw std::runtime_error("cannot write the answer file");
  if (mode == "memfd")
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // UniqueFd takes over the descriptor, and the length n travels with it.
  return Body::from_fd(platform::UniqueFd(fd), n);
}

void next_step();

// Answers the held calls of the page that went, then tells the page that asked how many.
void release_late() {
  // Each held late call answers "late" and adds one to late_answers. Then each waiting caller gets
  // the count: two held calls and one waiter answer late, late, then 2.
  int released = 0;
  for (const Reply& r : g->late_held) {
    r.json("late");
    ++g->late_answers;
    ++released;
  }
  g->late_held.clear();
  for (const Reply& r : g->release_waiting) r.json(released);
  g->release_waiting.clear();
}

void handle(PageCall call, Reply reply);

// Handles window.open from a probe page. The popup view is related to its opener, and gets page
// commands under a numbered label unless its address contains "unattached".
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A window of the same web context that carries no page commands.
  if (!strstr(uri, "unattached"))
    platform::attach_page_invoke(popup, "probe-popup-" + std::to_string(++g->popup_count), handle);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
  // The popup's window is shown only once WebKit signals ready-to-show.
  g_signal_connect_swapped(popup, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g->popups.push_back(window);
  return GTK_WIDGET(popup);
}

void handle(PageCall call, Reply reply) {
  // Arguments are decoded first; a call whose arguments cannot be read is answered with that error
  // and goes no further.
  if (auto read = platform::read_call_args(call); !read) return reply.error(read.error());
  platform::assert_main_thread("handler");
  const std::string& c = call.command;
  const Json& a = call.args;
  if (c == "report") {
    record(a.value("name", "?"), a.value("ok", false), a.value("detail", ""));
    reply.json(nullptr);
  } else if (c == "done") {
    reply.json(nullptr);
    // done must name the current step. A done from any other page, such as a stale or cached one,
    // is recorded as a failure and does not advance.
    std::string want = g->step < g->steps.size() ? g->steps[g->step].first : "";
    std::string step = a.value("step", "");
    if (step != want) {
      record("steps in order", false, "done " + step + " during " + want);
      return;
    }
    // The probe advances from an idle callback, after this handler has returned, not from inside
    // the call.
    g_idle_add(
        [](gpointer) -> gboolean {
          next_step();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  } else if (c == "echo") {
    reply.json(a);
  } else if (c == "whoami") {
    Json headers = Json::array();
    for (const auto& [k, v] : call.headers) headers.push_back(Json::array({k, v}));
    if (a.contains("tag")) {
      // Used to tell whether the main view already showed an app address when this call came; the
      // origin stored is the caller's own.
      const char* shown = webkit_web_view_get_uri(g->view);
      g->tagged.push_back(
          {a["tag"].get<std::string>(), call.origin,
           call.window_label == "probe-main" && g_str_has_prefix(shown, "ombrix:")});
    }
    reply.json({{"label", call.window_label},
                {"origin", call.origin},
                {"scheme", call.origin_scheme},
                {"host", call.origin_host},
                {"raw", call.raw},
                {"args", call.args},
                {"headers", headers}});
  } else if (c == "give") {
    size_t n = a.value("n", 0);
    std::string mode = a.value("mode", "memory");
    // The body is built off the main thread; a file that cannot be made becomes an error answer
    // instead of an exception leaving the task.
    platform::spawn_async([n, mode, reply] {
      try {
        reply.bytes(pattern_body(n, mode));
      } catch (const std::exception& e) {
        reply.error(e.what());
      }
    });
  } else if (c == "take") {
    std::string header;
    // If x-case appears more than once, the last one wins.
    for (const auto& [k, v] : call.headers)
      if (k == "x-case") header = v;
    platform::spawn_async([call, reply, header] {
      // The body is read through run_blocking inside the async task. The answer holds size, hash,
      // whether the call was raw, the header and whether the body was in memory.
      auto bytes = platform::run_blocking([&] { return call.body.read_all(); });
      if (!bytes) return reply.error(bytes.error());
      reply.json({{"size", bytes->size()},
                  {"sum", fnv1a(*bytes)},
                  {"raw", call.raw},
                  {"header", header},
                  {"in_memory", call.body.in_memory()}});
    });
  } else if (c == "navigate_me") {
    // Loads the address in the main view, whichever window made the call.
    webkit_web_view_load_uri(g->view, a.value("to", "").c_str());
    reply.json(nullptr);
  } else if (c == "foreign_address") {
    reply.json(g->foreign_origin + a.value("path", ""));
  } else if (c == "fail") {
    reply.error(a.value("text", ""));
  } else if (c == "later") {
    int ms = a.value("ms", 0);
    Json value = a.value("value", Json());
    // Answered from a detached thread after ms milliseconds, off the main thread.
    std::thread([reply, ms, value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.json(value);
    }).detach();
  } else if (c == "drop") {
    // The last copy of the reply goes out of scope unanswered.
  } else if (c == "twice") {
    // Three answers to one call; the page checks which one counts.
    reply.json(1);
    reply.json(2);
    reply.error("third");
  } else if (c == "boom") {
    // Thrown straight out of the handler for the transport to deal with.
    throw std::runtime_error("kaboom");
  } else if (c == "hold_late") {
    g->late_held.push_back(reply);
    // Whichever of hold_late and release_late arrives second triggers the release, so the order in
    // which the two pages' calls arrive does not matter.
    if (!g->release_waiting.empty()) release_late();
  } else if (c == "release_late") {
    // The held call may come in after this one; then both are answered when it does.
    g->release_waiting.push_back(reply);
    if (!g->late_held.empty()) release_late();
  } else if (c == "hold") {
    g->held.push_back(reply);
  } else if (c == "fd_list") {
    // WebKit's memory-pressure monitor opens /proc and cgroup files of its own while the machine
    // is busy; the transport never opens such files, so they are left out.
    Json out = Json::array();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // A link that cannot be read gives an empty target and is still listed.
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (target.starts_with("/proc/") || target.starts_with("/sys/")) continue;
      out.push_back(e.path().filename().string() + " " + target);
    }
    reply.json(out);
  } else if (c == "hold_then_kill") {
    g->held.push_back(reply);
    // 100 ms after the call the web process is killed. 300 ms later every held reply, this one
    // included, is answered, and the after-crash page is loaded in a fresh process.
    g_timeout_add(
        100,
        [](gpointer) -> gboolean {
          webkit_web_view_terminate_web_process(g->view);
          g_timeout_add(
              300,
              [](gpointer) -> gboolean {
                for (const Reply& r : g->held) r.json("after the crash");
                g->held.clear();
                webkit_web_view_load_uri(g->view, "ombrix://localhost/after_crash.html");
                return G_SOURCE_REMOVE;
              },
              nullptr);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  } else if (c == "close_popups") {
    // Destroys every popup window. 200 ms later the held calls are answered, and late_answers
    // grows by one for the whole batch, however many replies there were.
    for (GtkWidget* w : g->popups) gtk_widget_destroy(w);
    g->popups.clear();
    g_timeout_add(
        200,
        [](gpointer) -> gboolean {
          for (const Reply& r : g->held) r.json("too late");
          g->held.clear();
          ++g->late_answers;
          return G_SOURCE_REMOVE;
        },
        nullptr);
    // The caller is answered at once, before the delayed answers go out.
    reply.json(nullptr);
  } else {
    reply.error("the probe has no command " + c);
  }
}

// Serves the custom scheme from the sites folder; a refused path or an unreadable file finishes
// the request with a not-found error.
void scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto file = site_file(webkit_uri_scheme_request_get_path(request));
  bool found = false;
  std::string body = file ? read_file(*file, &found) : std::string();
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the text, so the stream does not depend on body once this function returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                   mime_of(*file));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves the same site files over HTTP on a loopback port, giving pages a foreign origin; a
// missing file answers 404.
void http_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  auto file = site_file(path);
  bool found = false;
  std::string body = file ? read_file(*file, &found) : std::string();
  if (!found) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  // SOUP_MEMORY_COPY copies the body, since body is freed when the handler returns.
  soup_server_message_set_response(msg, mime_of(*file), SOUP_MEMORY_COPY, body.data(), body.size());
}

// Builds a one-page check. It calls whoami with the tag, reports the JavaScript expression test
// under name (with who in scope), then sends done for the step of the same tag. The parts are
// pasted in unescaped, so none of them may contain a single quote.
std::string page_reporting(const std::string& tag, const std::string& name,
                           const std::string& test) {
  return "<!doctype html><meta charset=utf-8><script>(async () => {"
         "const inv = window.__ombrixInvoke;"
         "const who = await inv('whoami', {tag: '" +
         tag +
         "'});"
         "await inv('report', {name: '" +
         name + "', ok: " + test +
         ", detail: JSON.stringify(who)});"
         "await inv('done', {step: '" +
         tag +
         "'});"
         "})()</script>";
}

// A second web context whose extension is told another protocol number: its page's calls must
// fail plainly. The page puts the outcome into its title.
void start_mismatch() {
  // A context of its own, so the changed protocol number reaches only this page's extension.
  WebKitWebContext* context = webkit_web_context_new();
  auto ready = platform::init_page_invoke(
      context, platform::extension_dir_for(fs::read_symlink("/proc/self/exe")));
  // When the extension cannot even start, the check fails here and the probe moves on.
  if (!ready) {
    record("an extension of another protocol rejects every call", false, ready.error());
    return next_step();
  }
  // The extension is given 999 as its protocol number through the initialization data.
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_new("(u)", 999u));
  platform::register_shell_scheme(context, "ombrix", scheme_request, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  platform::attach_page_invoke(view, "probe-mismatch", handle);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Waits for the first non-empty title. The handler then disconnects itself, found by the window
  // passed as data, so a later title change neither records again nor advances twice.
  g_signal_connect(
      view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
        std::string title = webkit_web_view_get_title(v) ? webkit_web_view_get_title(v) : "";
        if (title.empty()) return;
        record("an extension of another protocol rejects every call",
               title ==
                   "rejected: the page command module does not match the program (reinstall the "
                   "program)",
               title);
        g_signal_handlers_disconnect_by_data(v, w);
        next_step();
      }),
      window);
  webkit_web_view_load_uri(view, "ombrix://localhost/mismatch.html");
}

void finish() {
  // Every check some page must report. A name never reported counts as a failure, so a page that
  // stops early cannot pass.
  const std::vector<std::string> required = {
      "module missing is a start failure",
      "present before page scripts",
      "property descriptor",
      "subframes have no invoke function",
      "caller facts",
      "echo keeps values and key order",
      "null and undefined payloads send no arguments",
      "request headers",
      "raw answers",
      "raw requests",
      "error texts reject as strings",
      "answer from another thread, later",
      "async answers settle in the order they finish",
      "a reply dropped unanswered rejects",
      "only the first answer counts",
      "a throwing handler rejects",
      "bad calls reject with a text",
      "a page without a DataView global still sends arguments",
      "many calls in flight",
      "popup windows, and a function kept from a window that moved on",
      "page after a stale reply",
      "the stale page's call was answered after it went",
      "answer for a cached page is dropped",
      "calls after a restore from the cache",
      "foreign page origin",
      "app page after a foreign one ?a",
      "app page after a foreign one ?b",
      "data: page origin",
      "load_html page origin",
      "a window without page commands",
      "no descriptors left open in the UI process",
      "calls after the web process was replaced",
      "an extension of another protocol rejects every call",
  };
  for (const auto& name : required)
    if (!g->results.count(name)) record(name, false, "never reported");

  // Counts the sameturn calls, how many of them came while the view showed the app address, and
  // any that carried another origin.
  int same_turn = 0;
  int while_shown = 0;
  std::string wrong;
  for (const auto& t : g->tagged) {
    if (t.tag != "sameturn") continue;
    ++same_turn;
    while_shown += t.view_showed_app;
    if (t.origin != g->foreign_origin) wrong = t.origin;
  }
  // At least one call came while the view already showed the app address, so taking the origin
  // from the view's address would have failed this.
  record("calls made while leaving a foreign page keep its origin",
         same_turn > 0 && while_shown > 0 && wrong.empty(),
         std::to_string(same_turn) + " calls, " + std::to_string(while_shown) +
             " while the view showed the app address" +
             (wrong.empty() ? "" : ", one from " + wrong));
  // The stale page, the cached page and the closed popup each got a late answer.
  record("late answers were sent", g->late_answers == 3, std::to_string(g->late_answers.load()));
  // Prints the summary line; main turns failures into the exit status.
  std::printf("%s: %d failed\n", g->failures ? "FAILED" : "PASSED", g->failures);
  gtk_main_quit();
}

// The step's page never sent done in time. The step is failed and the next one starts, so one hang
// cannot stop the run.
gboolean step_timed_out(gpointer) {
  g->step_timer = 0;
  record("step " + g->steps[g->step].first, false, "timed out");
  next_step();
  return G_SOURCE_REMOVE;
}

void start_step() {
  // The previous step's timer is cancelled first, so it cannot fail the next step. A timer that
  // already fired zeroed step_timer itself and is not removed twice.
  if (g->step_timer) g_source_remove(g->step_timer);
  g->step_timer = 0;
  // After the last step, finish prints the results and leaves the main loop.
  if (g->step >= g->steps.size()) return finish();
  g->step_timer = g_timeout_add_seconds(kStepSeconds, step_timed_out, nullptr);
  g->steps[g->step].second();
}

void next_step() {
  ++g->step;
  start_step();
}

}  // namespace

// Without exactly one argument it prints usage and exits with status 2, unlike 1 for failed
// checks.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: transport_probe <sites folder>\n");
    return 2;
  }
  // The main thread is marked right after GTK starts, so the handler's main-thread assertion has a
  // thread to compare with.
  gtk_init(&argc, &argv);
  platform::mark_main_thread();
  Probe probe;
  g = &probe;
  probe.sites = fs::absolute(argv[1]);

  {
    // A separate context, pointed at a folder without the extension, must fail to start with
    // exactly this text. It is released at once and never shows a page.
    WebKitWebContext* other = webkit_web_context_new();
    auto missing = platform::init_page_invoke(other, "/nonexistent/tamsic");
    record("module missing is a start failure",
           !missing &&
               missing.error() ==
                   "the page command module /nonexistent/tamsic/libtamsic-webext.so is missing",
           missing ? "it succeeded" : missing.error());
    g_object_unref(other);
  }

  WebKitWebContext* context = webkit_web_context_new();
  auto ready = platform::init_page_invoke(
      context, platform::extension_dir_for(fs::read_symlink("/proc/self/exe")));
  if (!ready) {
    std::fprintf(stderr, "transport_probe: %s\n", ready.error().c_str());
    return 1;
  }
  platform::register_shell_scheme(context, "ombrix", scheme_request, nullptr);

  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, http_request, nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::fprintf(stderr, "transport_probe: %s\n", error->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  // The port is taken from the first address the server listens on.
  probe.foreign_origin =
      "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Notes the invoke function's type before any page script runs, for the "present before page
  // scripts" check.
  WebKitUserScript* at_start = webkit_user_script_new(
      "window.__typeAtStart = typeof window.__ombrixInvoke;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, at_start);
  webkit_user_script_unref(at_start);

  probe.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(probe.view);
  // Lets pages open popups without a user gesture, which the popup steps rely on.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // Page console messages go to standard output next to the ok and FAIL lines.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  platform::attach_page_invoke(probe.view, "probe-main", handle);
  g_signal_connect(probe.view, "create", G_CALLBACK(on_create), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);

  // Wraps an address in a step that loads it into the main view.
  auto load = [](std::string uri) {
    return [uri] { webkit_web_view_load_uri(g->view, uri.c_str()); };
  };
  // Steps run in this order; each one starts after the previous page sends done with its name, or
  // after a timeout.
  probe.steps = {
      {"main", load("ombrix://localhost/main.html")},
      {"stale", load("ombrix://localhost/stale.html")},
      {"bfcache", load("ombrix://localhost/bf1.html")},
      {"foreign", load(probe.foreign_origin + "/foreign.html")},
      {"data",
       [] {
         std::string html =
             page_reporting("data", "data: page origin",
                            "who.origin === 'null' && who.scheme === 'data' && who.host === ''");
         // The generated HTML is escaped whole, so its quotes and brackets survive inside the
         // data: address.
         gchar* escaped = g_uri_escape_string(html.c_str(), nullptr, false);
         webkit_web_view_load_uri(g->view, (std::string("data:text/html,") + escaped).c_str());
         g_free(escaped);
       }},
      {"html",
       [] {
         std::string html =
             page_reporting("html", "load_html page origin", "who.origin === 'ombrix://localhost'");
         // Loaded with an app-scheme base address, so the page should report that host's origin
         // and not a data: one.
         webkit_web_view_load_html(g->view, html.c_str(), "ombrix://localhost/base/");
       }},
      {"crash", load("ombrix://localhost/crash.html")},
      {"mismatch", start_mismatch},
  };
  // Starts the first step; gtk_main then runs until finish calls gtk_main_quit.
  start_step();
  gtk_main();
  g_object_unref(server);
  // Exits 0 only when no report, missing check or timeout failed.
  return probe.failures == 0 ? 0 : 1;
}

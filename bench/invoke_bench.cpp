// Benchmark of the page command transport against the web view's own custom-scheme IPC, in one
// run and one page: (a) round trips of a tiny JSON command next to fetches of a tiny file through
// a custom scheme; (b) raw bytes both ways for 1, 16, 64 and 256 MiB next to the same bytes through
// a custom-scheme fetch (answer and POST body) and a memcpy into fresh memory. Prints ratios.
//
// Needs a display: run it under tests/e2e/run.sh --no-wm --command. `--largest-mib N` leaves out
// the sizes above N MiB and `--rounds N` takes at most N samples of each figure (a smoke run:
// --largest-mib 1 --rounds 1).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/webview/page_invoke.h"

namespace {

namespace fs = std::filesystem;
using platform::Body;
using platform::Json;
using platform::PageCall;
using platform::Reply;

constexpr size_t kMiB = 1024 * 1024;
// Only the sizes up to --largest-mib are kept, so --largest-mib 20 measures 1 and 16 MiB.
const size_t kAllSizes[] = {1 * kMiB, 16 * kMiB, 64 * kMiB, 256 * kMiB};

// The page's side: every figure is measured there, from the call to the settled promise.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
'use strict';
const inv = window.__ombrixInvoke;
const now = () => performance.now();
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const kRounds = ROUNDS;  // the most samples of one figure
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

// The page's clock ticks in whole milliseconds, so latency is taken per batch of sequential calls
// and divided by the batch size.
const kBatch = 20;
async function roundTrips(n, fn) {
  for (let i = 0; i < 200; i++) await fn(i);  // warm up
  const lat = [];
  const t0 = now();
  for (let i = 0; i < n; i += kBatch) {
    const s = now();
    for (let j = 0; j < kBatch; j++) await fn(i + j);
    lat.push((now() - s) / kBatch);
  }
  const total = now() - t0;
  return {perSecond: n / (total / 1000), p50: pct(lat, 0.5) * 1000, p99: pct(lat, 0.99) * 1000};
}

// One unmeasured run first, so a variant does not pay for the garbage of the one before it.
async function timed(reps, fn, warmUp = true) {
  if (warmUp) await fn();
  const t = [];
  for (let i = 0; i < reps; i++) {
    const s = now();
    await fn();
    t.push(now() - s);
  }
  return median(t);
}

(async () => {
  const out = {};
  out.invoke = await roundTrips(5000, () => inv('tiny'));
  out.fetch = await roundTrips(5000, (i) => fetch('ombrix://localhost/tiny.txt?' + i, {cache: 'no-store'}).then((r) => r.text()));
  out.bytes = [];
  for (const n of SIZES) {
    const reps = Math.min(kRounds, n >= 64 * 1048576 ? 3 : 7);
    const slowReps = Math.min(kRounds, n >= 64 * 1048576 ? 1 : 3);
    const check = (b) => { if (b.byteLength !== n) throw new Error('got ' + b.byteLength + ' of ' + n); };
    const body = new Uint8Array(n);
    for (let i = 0; i < n; i += 4096) body[i] = i & 255;
    const row = {n};
    row.answerSealed = await timed(reps, async () => check(await inv('give', {n, source: 'sealed'})));
    row.answerFile = await timed(reps, async () => check(await inv('give', {n, source: 'file'})));
    row.request = await timed(reps, async () => { const r = await inv('take', body); if (r !== n) throw new Error('took ' + r); });
    row.schemeGet = await timed(slowReps, async () => check(await (await fetch('ombrix://localhost/bytes/' + n, {cache: 'no-store'})).arrayBuffer()), false);
    row.schemePost = await timed(slowReps, async () => {
      const r = await (await fetch('ombrix://localhost/upload', {method: 'POST', body})).text();
      if (Number(r) !== n) throw new Error('posted ' + r);
    }, false);
    out.bytes.push(row);
  }
  await inv('result', out);
})().catch((e) => inv('result', {error: String(e && e.stack || e)}));
</script>)";

// State shared by the command handler, the scheme handler and the result printer, reached through
// g; main fills it in full before the page is loaded.
struct Bench {
  std::map<size_t, int> sealed;  // size -> sealed memfd of that many bytes
  std::map<size_t, int> files;   // size -> temporary file of that many bytes
  std::vector<size_t> sizes;     // the sizes measured, from kAllSizes
  int rounds = 1000;             // the most samples of one figure
  std::string bytes;             // the largest size's, for the answer sources and the scheme
  // Wraps bytes without copying, so bytes must not be resized while it lives; /bytes/N answers are
  // slices of it.
  GBytes* scheme_bytes = nullptr;
  // Size to median milliseconds of memcpy_fresh_ms, measured in main and read by print_results for
  // the last column.
  std::map<size_t, double> memcpy_ms;
  // Exit code of the process; only print_results sets it to 0, and only when the page sent no
  // error.
  int status = 1;
};
// Points at main's Bench before the main loop runs, since the callbacks get no user data for it.
Bench* g = nullptr;

// Converts bytes and milliseconds to 10^6 bytes per second: 16 MiB (16777216 bytes) in 10 ms gives
// 16.777 / 0.01 = 1677.7 MB/s; a time of 0 gives 0 instead of dividing by it.
double mbps(size_t n, double ms) {
  return ms > 0 ? n / 1e6 / (ms / 1000) : 0;
}

// Prints the object the page sends with its "result" command; on an error entry it prints that and
// leaves status at 1.
void print_results(const Json& r) {
  if (r.contains("error")) {
    std::printf("benchmark failed in the page: %s\n", r["error"].get<std::string>().c_str());
    return;
  }
  const Json& a = r["invoke"];
  const Json& f = r["fetch"];
  // The page's p50 and p99 are in microseconds, as it multiplies its millisecond figures by 1000.
  std::printf("(a) round trips, 5000 sequential awaits\n");
  std::printf("    %-34s %9.0f calls/s   p50 %7.1f us   p99 %7.1f us\n",
              "invoke, tiny JSON command", a["perSecond"].get<double>(), a["p50"].get<double>(),
              a["p99"].get<double>());
  std::printf("    %-34s %9.0f calls/s   p50 %7.1f us   p99 %7.1f us\n",
              "fetch, tiny file via custom scheme", f["perSecond"].get<double>(),
              f["p50"].get<double>(), f["p99"].get<double>());
  std::printf(
      "    (latency: per call, from batches of 20 sequential awaits; the page's clock has\n"
      "    1 ms steps)\n");
  std::printf("    ratio invoke / fetch: %.2fx calls/s\n\n",
              a["perSecond"].get<double>() / f["perSecond"].get<double>());

  std::printf("(b) raw bytes, MB/s (10^6 bytes/s), median of the runs\n");
  std::printf("    %8s | %8s %8s %8s %8s %8s | %8s %8s %8s | %8s\n", "size", "answer", "answer",
              "scheme", "sealed/", "file/", "request", "scheme", "request/", "memcpy");
  std::printf("    %8s | %8s %8s %8s %8s %8s | %8s %8s %8s | %8s\n", "", "(sealed)", "(file)",
              "GET", "GET", "GET", "", "POST", "POST", "fresh");
  bool met = true;
  bool measured = false;
  // One row per size the page measured; its sizes are exactly g->sizes, so memcpy_ms has an entry
  // for each.
  for (const Json& row : r["bytes"]) {
    size_t n = row["n"].get<size_t>();
    double sealed = mbps(n, row["answerSealed"].get<double>());
    double file = mbps(n, row["answerFile"].get<double>());
    double get = mbps(n, row["schemeGet"].get<double>());
    double request = mbps(n, row["request"].get<double>());
    double post = mbps(n, row["schemePost"].get<double>());
    double copy = mbps(n, g->memcpy_ms[n]);
    std::printf("    %4zu MiB | %8.0f %8.0f %8.1f %7.1fx %7.1fx | %8.0f %8.1f %7.1fx | %8.0f\n",
                n / kMiB, sealed, file, get, sealed / get, file / get, request, post,
                request / post, copy);
    // Only 64 and 256 MiB count toward the target, so a run with --largest-mib below 64 reports it
    // as not measured.
    if (n >= 64 * kMiB) {
      // Every large row must reach all three tenfold ratios; a single miss makes the target NOT
      // met.
      met = met && sealed >= 10 * get && file >= 10 * get && request >= 10 * post;
      measured = true;
    }
  }
  std::printf(
      "\n    target (answer and request at least 10x the custom scheme at 64 and 256 MiB): %s\n",
      !measured ? "not measured"
      : met     ? "met"
                : "NOT met");
  g->status = 0;
}

// A descriptor of n pattern bytes: a sealed memfd, or a temporary file.
int make_source(size_t n, bool sealed) {
  int fd = -1;
  // A sealed memfd lives only in memory; the file path is unlinked at once, so the data lasts only
  // as long as the descriptor.
  if (sealed) {
    fd = memfd_create("bench-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "invoke-bench-XXXXXX").string();
    fd = mkstemp(tmpl.data());
    unlink(tmpl.c_str());
  }
  if (fd < 0) std::abort();
  // Loops because write may take fewer bytes than asked; a failed or zero-byte write aborts.
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, g->bytes.data() + done, n - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  // Seals are added after the data is written, since F_SEAL_WRITE forbids further writes and
  // F_SEAL_SEAL forbids changing the seals.
  if (sealed) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// Answers the page's commands; arguments are read first, and a failure there becomes the error
// reply.
void handle(PageCall call, Reply reply) {
  if (auto read = platform::read_call_args(call); !read) return reply.error(read.error());
  const std::string& c = call.command;
  if (c == "tiny") {
    reply.json({{"ok", true}});
  } else if (c == "give") {
    size_t n = call.args.value("n", 0);
    // A sealed memfd goes to the page as it is; a file is first copied into one (on the blocking
    // pool), as a command reading a file would answer.
    bool sealed = call.args.value("source", "") == "sealed";
    // The map keeps its descriptor for later rounds, so the Body gets a duplicate that its
    // UniqueFd owns.
    int fd = dup((sealed ? g->sealed : g->files).at(n));
    reply.bytes(Body::from_fd(platform::UniqueFd(fd), n));
  } else if (c == "take") {
    // Answers with the number of bytes received, which the page checks against n.
    reply.json(call.body.size());
  } else if (c == "result") {
    print_results(call.args);
    reply.json(nullptr);
    // Leaves gtk_main only after the reply is queued, so main returns bench.status.
    gtk_main_quit();
  } else {
    reply.error("no command " + c);
  }
}

// One POST body being counted; it holds a reference to the request and to the stream, both dropped
// in upload_read when it ends.
struct Upload {
  WebKitURISchemeRequest* request;
  GInputStream* stream;
  size_t size = 0;
};

// Declared ahead because upload_read and read_upload call each other.
void read_upload(Upload* u);

// A non-empty chunk adds to the count and asks for the next; an empty chunk (end of body) or a
// failed read ends it and answers the count as text.
void upload_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* u = static_cast<Upload*>(data);
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
  size_t n = chunk ? g_bytes_get_size(chunk) : 0;
  if (chunk) g_bytes_unref(chunk);
  if (n > 0) {
    u->size += n;
    return read_upload(u);
  }
  std::string text = std::to_string(u->size);
  // The stream owns the g_strdup copy and frees it with g_free; length -1 takes the string to its
  // terminating NUL.
  GInputStream* answer = g_memory_input_stream_new_from_data(g_strdup(text.c_str()), -1, g_free);
  webkit_uri_scheme_request_finish(u->request, answer, static_cast<gint64>(text.size()),
                                   "text/plain");
  g_object_unref(answer);
  g_object_unref(u->stream);
  g_object_unref(u->request);
  delete u;
}

// Reads up to 4 MiB asynchronously, so counting a 256 MiB body never blocks the main loop.
void read_upload(Upload* u) {
  g_input_stream_read_bytes_async(u->stream, 4 * kMiB, G_PRIORITY_DEFAULT, nullptr, upload_read, u);
}

// Serves the ombrix scheme: the benchmark page, a two-byte file, byte slices, the upload counter,
// and not found for anything else.
void scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  GInputStream* stream = nullptr;
  gint64 size = 0;
  const char* type = "application/octet-stream";
  if (path == "/bench.html") {
    // SIZES and ROUNDS in the page are replaced by values from Bench: for 1 and 16 MiB the list is
    // [1048576,16777216,], its last comma overwritten by the closing bracket.
    std::string page = kPage;
    std::string sizes = "[";
    for (size_t n : g->sizes) sizes += std::to_string(n) + ",";
    sizes.back() = ']';
    page.replace(page.find("SIZES"), 5, sizes);
    page.replace(page.find("ROUNDS"), 6, std::to_string(g->rounds));
    size = static_cast<gint64>(page.size());
    stream = g_memory_input_stream_new_from_data(g_strdup(page.c_str()), size, g_free);
    type = "text/html";
  } else if (path == "/tiny.txt") {
    // Static data, so no free function is given.
    stream = g_memory_input_stream_new_from_data("ok", 2, nullptr);
    size = 2;
    type = "text/plain";
  } else if (path.rfind("/bytes/", 0) == 0) {
    // N comes from the page's SIZES, each no larger than scheme_bytes, and the slice shares its
    // memory instead of copying.
    size_t n = std::stoul(path.substr(7));
    GBytes* part = g_bytes_new_from_bytes(g->scheme_bytes, 0, n);
    stream = g_memory_input_stream_new_from_bytes(part);
    // The stream keeps its own reference to the slice.
    g_bytes_unref(part);
    size = static_cast<gint64>(n);
  } else if (path == "/upload") {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    // With no body an empty stream stands in, so the answer is 0; either way Upload owns one
    // stream reference.
    if (!body) body = g_memory_input_stream_new();
    // The request is answered after this returns, so a reference is taken for it and released in
    // upload_read.
    read_upload(new Upload{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), body});
    return;
  } else {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  webkit_uri_scheme_request_finish(request, stream, size, type);
  g_object_unref(stream);
}

// memcpy of n bytes into memory fresh from the allocator, pages not yet touched.
double memcpy_fresh_ms(size_t n) {
  // Each of the 5 runs copies into a new malloc block, so touching its pages is part of the time;
  // the middle of the sorted five is returned.
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) {
    auto* dst = static_cast<char*>(std::malloc(n));
    auto s = std::chrono::steady_clock::now();
    std::memcpy(dst, g->bytes.data(), n);
    auto e = std::chrono::steady_clock::now();
    // The volatile read uses the destination, so the copy cannot be dropped as unused.
    volatile char keep = dst[n - 1];
    (void)keep;
    std::free(dst);
    t.push_back(std::chrono::duration<double, std::milli>(e - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  platform::mark_main_thread();
  Bench bench;
  // Set before anything can call back into the handlers.
  g = &bench;
  size_t largest_mib = 256;
  // Arguments come in pairs; an unknown name, a missing value or a value that is not positive
  // prints the usage and exits with 2.
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (name == "--largest-mib" && value > 0) {
      largest_mib = static_cast<size_t>(value);
    } else if (name == "--rounds" && value > 0) {
      bench.rounds = value;
    } else {
      std::fprintf(stderr, "usage: invoke_bench [--largest-mib N] [--rounds N]\n");
      return 2;
    }
  }
  for (size_t n : kAllSizes)
    if (n <= largest_mib * kMiB) bench.sizes.push_back(n);
  // Keeps at least one size, so the sizes list and the page's SIZES are never empty.
  if (bench.sizes.empty()) bench.sizes.push_back(kAllSizes[0]);
  size_t largest = bench.sizes.back();
  bench.bytes.resize(largest);
  // Fills with a repeating pattern: byte 0 is 3, byte 1 is 10, and so on modulo 256.
  for (size_t i = 0; i < largest; ++i) bench.bytes[i] = static_cast<char>((i * 7 + 3) & 255);
  // Borrows bench.bytes without copying; bench outlives the main loop and every answer made from
  // it.
  bench.scheme_bytes = g_bytes_new_static(bench.bytes.data(), bench.bytes.size());
  // Descriptors and memcpy times are made for every size before the page starts, so none of that
  // is counted in the page's figures.
  for (size_t n : bench.sizes) {
    bench.sealed[n] = make_source(n, true);
    bench.files[n] = make_source(n, false);
    bench.memcpy_ms[n] = memcpy_fresh_ms(n);
  }

  WebKitWebContext* context = webkit_web_context_new();
  auto ready = platform::init_page_invoke(
      context, platform::extension_dir_for(fs::read_symlink("/proc/self/exe")));
  // Without the page command transport the benchmark cannot run, so it exits with 1.
  if (!ready) {
    std::fprintf(stderr, "invoke_bench: %s\n", ready.error().c_str());
    return 1;
  }
  webkit_web_context_register_uri_scheme(context, "ombrix", scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is marked secure and CORS-enabled, since the page both loads from it and fetches
  // from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "ombrix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ombrix");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  // Sends the page's console output to stdout, where errors of the page's script show.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                              TRUE);
  platform::attach_page_invoke(view, "bench", handle);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Loading the page starts the measurements; gtk_main runs until the "result" command quits it.
  webkit_web_view_load_uri(view, "ombrix://localhost/bench.html");
  gtk_main();
  return bench.status;
}

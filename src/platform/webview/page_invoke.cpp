#include "platform/webview/page_invoke.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <optional>

#include "platform/base/gobject_ptr.h"
#include "platform/base/json_strict.h"
#include "platform/base/unique_fd.h"
#include "platform/runtime/runtime.h"
#include "platform/webext/wire.h"
#include "platform/webview/page_document.h"

namespace platform {

// Parts of a call message that stay as the web process sent them until the command reads them.
struct UnreadArgs {
  GVariant* json = nullptr;     // "s"
  GVariant* headers = nullptr;  // "a(ss)"
  UniqueFd json_fd;             // a large argument text instead of `json`
  uint64_t json_size = 0;
  ~UnreadArgs() {
    if (json) g_variant_unref(json);
    if (headers) g_variant_unref(headers);
  }
};

namespace {

namespace fs = std::filesystem;

constexpr const char* kStateKey = "tamsic-page-invoke";
// Calls of a document not yet named by the web process wait; more than this many at once can
// only come from documents that will never be named.
constexpr size_t kMaxWaiting = 256;
// Answer descriptors a view's web process holds at once at most; the rest wait in the view.
constexpr size_t kMaxDescriptorsInFlight = 16;
// A page whose web process ends again this soon after a reload is not reloaded again: it would
// only end it once more.
constexpr gint64 kReloadQuietMicros = 30 * G_USEC_PER_SEC;

static_assert(wire::kInlineLimit == kSmallBodyLimit);

template <class T>
using Ref = OwnedRef<T>;

std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string refused_text(std::string_view command) {
  return "command " + std::string(command) +
         " refused: the calling page is not the document shown in its window";
}

// A memfd that nobody can change any more and that holds exactly `size` bytes: safe to hand to
// the other process as it is.
bool sealed_exactly(int fd, uint64_t size) {
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st;
  return seals >= 0 && (seals & kNeeded) == kNeeded && ::fstat(fd, &st) == 0 &&
         static_cast<uint64_t>(st.st_size) == size;
}

// A sealed memfd copy of `body`. Blocking: the blocking pool only.
Result<Body> sealed_copy(const Body& body) {
  if (!body.in_memory()) return Body::copy_from_fd(body.fd(), body.size());
  UniqueFd mem(::memfd_create("tamsic-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return fail(std::string("memfd_create: ") + strerror(errno));
  auto written = body.write_to(mem.get());
  if (!written) return std::move(written).take_error();
  // Unsealed bytes could change under the other process after it was told their size.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0)
    return fail(std::string("cannot seal the answer: ") + strerror(errno));
  return Body::from_fd(std::move(mem), body.size());
}

// A weak reference to a view, for work that may outlive it.
struct WeakView {
  GWeakRef ref;
  explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
  ~WeakView() { g_weak_ref_clear(&ref); }
  WeakView(const WeakView&) = delete;
  WeakView& operator=(const WeakView&) = delete;
  Ref<WebKitWebView> get() {
    return Ref<WebKitWebView>(static_cast<WebKitWebView*>(g_weak_ref_get(&ref)));
  }
};

// The main-thread end of one call: the message to answer and its view.
struct Answerer {
  WebKitUserMessage* message;
  GWeakRef view;

  Answerer(WebKitUserMessage* m, WebKitWebView* v) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {
    g_weak_ref_init(&view, v);
  }
  ~Answerer() {
    g_weak_ref_clear(&view);
    g_object_unref(message);
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;
};

struct Answer {
  wire::AnswerKind kind = wire::AnswerKind::error;
  std::string text;  // JSON text or error text
  std::string inline_bytes;
  Body body;  // a sealed memfd, for fd_bytes
};

// One call as it came from the web process.
struct Incoming {
  Ref<WebKitUserMessage> message;
  uint64_t document = 0;
  std::string document_uri;
  std::string command;
  wire::BodyKind kind = wire::BodyKind::none;
  std::shared_ptr<UnreadArgs> unread;
  std::string inline_bytes;
  UniqueFd fd;
  uint64_t fd_size = 0;
};

struct ViewState {
  WebKitWebView* view;  // the view owns this state
  std::string label;
  InvokeHandler handler;
  DocumentTracker tracker;
  std::deque<Incoming> waiting;
  // Answers whose descriptor the web process has not yet said it closed, and those that wait for
  // their turn. Each descriptor in flight is open in the web process, and WebKit ends a web
  // process that is handed more than it can open.
  size_t descriptors_in_flight = 0;
  std::deque<std::pair<std::unique_ptr<Answerer>, Answer>> queued;
  gint64 reloaded_at = 0;  // monotonic microseconds of the last reload after a crash, or 0
};

ViewState* state_of(WebKitWebView* view) {
  return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

void post_answer(WebKitWebView* view, Answerer& answerer, Answer answer);

// Sends the answer on the main thread and frees the answerer there.
void send_answer(Answerer* answerer, Answer answer) {
  on_main([answerer, answer = std::move(answer)]() mutable {
    std::unique_ptr<Answerer> owner(answerer);
    Ref<WebKitWebView> view(static_cast<WebKitWebView*>(g_weak_ref_get(&answerer->view)));
    if (!view) return;  // the window is gone: nothing to answer
    if (answer.kind == wire::AnswerKind::fd_bytes) {
      if (ViewState* state = state_of(view.get())) {
        if (state->descriptors_in_flight >= kMaxDescriptorsInFlight) {
          state->queued.emplace_back(std::move(owner), std::move(answer));
          return;
        }
        ++state->descriptors_in_flight;
      }
    }
    post_answer(view.get(), *answerer, std::move(answer));
  });
}

void post_answer(WebKitWebView*, Answerer& answerer, Answer answer) {
  static const guint8 kNoBytes = 0;
  const std::string& b = answer.inline_bytes;
  GVariant* bytes = g_variant_new_fixed_array(
      G_VARIANT_TYPE_BYTE, b.empty() ? static_cast<const void*>(&kNoBytes) : b.data(), b.size(), 1);
  Ref<GUnixFDList> fds;
  gint index = -1;
  guint64 size = 0;
  if (answer.kind == wire::AnswerKind::fd_bytes) {
    fds.reset(g_unix_fd_list_new());
    GError* error = nullptr;
    index = g_unix_fd_list_append(fds.get(), answer.body.fd(), &error);
    if (index < 0) {
      answer.kind = wire::AnswerKind::error;
      answer.text = std::string("cannot pass the answer: ") + error->message;
      g_error_free(error);
    }
    size = answer.body.size();
  }
  GVariant* params = g_variant_new("(ys@ayht)", static_cast<guint8>(answer.kind),
                                   answer.text.c_str(), bytes, index, size);
  webkit_user_message_send_reply(
      answerer.message, webkit_user_message_new_with_fd_list(wire::kReplyName, params, fds.get()));
}

// The web process closed `count` answer descriptors: send as many of the waiting answers.
void descriptors_released(ViewState& state, uint32_t count) {
  state.descriptors_in_flight -= std::min<size_t>(count, state.descriptors_in_flight);
  while (!state.queued.empty() && state.descriptors_in_flight < kMaxDescriptorsInFlight) {
    auto [answerer, answer] = std::move(state.queued.front());
    state.queued.pop_front();
    ++state.descriptors_in_flight;
    post_answer(state.view, *answerer, std::move(answer));
  }
}

}  // namespace

struct Reply::State {
  std::string command;
  std::atomic<bool> answered{false};
  Answerer* answerer;  // taken by the first answer

  State(std::string c, Answerer* a) : command(std::move(c)), answerer(a) {}
  ~State() {
    if (!answered.exchange(true))
      send_answer(answerer,
                  {wire::AnswerKind::error, "command " + command + " ended without an answer"});
  }
  Answerer* claim() { return answered.exchange(true) ? nullptr : std::exchange(answerer, nullptr); }
};

void Reply::json(Json value) const {
  Answerer* a = state_->claim();
  if (!a) return;
  // Replacing bad UTF-8 rather than failing: a path text may carry any bytes.
  send_answer(a,
              {wire::AnswerKind::json, value.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

void Reply::error(std::string text) const {
  Answerer* a = state_->claim();
  if (!a) return;
  send_answer(a, {wire::AnswerKind::error, valid_utf8(std::move(text))});
}

void Reply::bytes(Body body) const {
  Answerer* a = state_->claim();
  if (!a) return;
  if (body.size() <= wire::kInlineLimit) {
    // Inside the message: a descriptor per small answer would run the web process out of them.
    auto bytes = body.read_all();
    if (!bytes) {
      send_answer(
          a, {wire::AnswerKind::error, valid_utf8("command " + state_->command +
                                                  ": cannot pass the answer: " + bytes.error())});
      return;
    }
    send_answer(a, {wire::AnswerKind::inline_bytes, "", std::move(*bytes), {}});
    return;
  }
  if (!body.in_memory() && sealed_exactly(body.fd(), body.size())) {
    send_answer(a, {wire::AnswerKind::fd_bytes, "", "", std::move(body)});
    return;
  }
  // Copying a large body would stall every window on the main thread.
  const std::string command = state_->command;
  try {
    submit_blocking([a, body = std::move(body), command] {
      auto sealed = sealed_copy(body);
      if (!sealed) {
        send_answer(
            a, {wire::AnswerKind::error,
                valid_utf8("command " + command + ": cannot pass the answer: " + sealed.error())});
        return;
      }
      send_answer(a, {wire::AnswerKind::fd_bytes, "", "", std::move(*sealed)});
    });
  } catch (const std::exception& e) {
    send_answer(a, {wire::AnswerKind::error,
                    valid_utf8("command " + command + ": cannot pass the answer: " + e.what())});
  }
}

namespace {

Reply reply_for(WebKitUserMessage* message, WebKitWebView* view, std::string command) {
  return Reply(std::make_shared<Reply::State>(std::move(command), new Answerer(message, view)));
}

void run_handler(const InvokeHandler& handler, PageCall call, const Reply& reply) {
  std::string command = call.command;
  // No exception may cross back into GTK.
  try {
    handler(std::move(call), reply);
  } catch (const std::exception& e) {
    reply.error("command " + command + " failed: " + e.what());
  } catch (...) {
    reply.error("command " + command + " failed");
  }
}

void start(ViewState& state, Incoming in) {
  PageCall call;
  call.command = in.command;
  call.window_label = state.label;
  const PageOrigin& origin = state.tracker.origin();
  call.origin_scheme = origin.scheme;
  call.origin_host = origin.host;
  call.origin = origin.origin;
  Reply reply = reply_for(in.message.get(), state.view, in.command);
  call.unread = std::move(in.unread);
  switch (in.kind) {
    case wire::BodyKind::none:
      break;
    case wire::BodyKind::json_fd:
      if (!in.fd) {
        reply.error("command " + in.command + ": the arguments could not be read");
        return;
      }
      call.unread->json_fd = std::move(in.fd);
      call.unread->json_size = in.fd_size;
      break;
    case wire::BodyKind::inline_bytes:
      call.raw = true;
      call.args = Json::object();
      call.body = Body::from_bytes(std::move(in.inline_bytes));
      break;
    case wire::BodyKind::fd_bytes: {
      call.raw = true;
      call.args = Json::object();
      if (!in.fd) {
        reply.error("command " + in.command + ": the request body could not be read");
        return;
      }
      if (sealed_exactly(in.fd.get(), in.fd_size)) {
        call.body = Body::from_fd(std::move(in.fd), in.fd_size);
        break;
      }
      // A descriptor that could still change: copy it first, off the main thread.
      auto view = std::make_shared<WeakView>(state.view);
      auto fd = std::make_shared<UniqueFd>(std::move(in.fd));
      std::string command = call.command;
      try {
        submit_blocking([fd, size = in.fd_size, call = std::move(call), reply,
                         handler = state.handler, view]() mutable {
          auto copied = Body::copy_from_fd(fd->get(), size);
          fd->reset();
          on_main(
              [copied = std::move(copied), call = std::move(call), reply, handler, view]() mutable {
                if (!view->get()) return;  // the window is gone
                if (!copied) {
                  reply.error("command " + call.command +
                              ": the request body could not be read: " + copied.error());
                  return;
                }
                call.body = std::move(*copied);
                run_handler(handler, std::move(call), reply);
              });
        });
      } catch (const std::exception& e) {
        reply.error("command " + command + ": the request body could not be read: " + e.what());
      }
      return;
    }
  }
  run_handler(state.handler, std::move(call), reply);
}

void refuse(ViewState& state, Incoming in) {
  reply_for(in.message.get(), state.view, in.command).error(refused_text(in.command));
}

void take(ViewState& state, Incoming in) {
  switch (state.tracker.judge(in.document, in.document_uri)) {
    case DocumentTracker::Verdict::admit:
      return start(state, std::move(in));
    case DocumentTracker::Verdict::wait:
      if (state.waiting.size() < kMaxWaiting) {
        state.waiting.push_back(std::move(in));
        return;
      }
      return refuse(state, std::move(in));
    case DocumentTracker::Verdict::refuse:
      return refuse(state, std::move(in));
  }
}

std::optional<Incoming> read_call(WebKitUserMessage* message) {
  Incoming in;
  in.message.reset(WEBKIT_USER_MESSAGE(g_object_ref(message)));
  // Own every descriptor at once, so each one is closed whatever happens below.
  std::vector<UniqueFd> fds;
  if (GUnixFDList* list = webkit_user_message_get_fd_list(message)) {
    gint n = 0;
    gint* raw = g_unix_fd_list_steal_fds(list, &n);
    for (gint i = 0; i < n; ++i) fds.emplace_back(raw[i]);
    g_free(raw);
  }
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kCallType)))
    return std::nullopt;
  guint64 document = 0;
  const char* uri = nullptr;
  const char* command = nullptr;
  guint8 kind = 0;
  GVariant* bytes = nullptr;
  gint32 index = -1;
  guint64 size = 0;
  // The argument text and the headers are only taken out of the message here; the command reads
  // them on its own thread, so a large one costs the main thread nothing.
  in.unread = std::make_shared<UnreadArgs>();
  g_variant_get(params, "(t&s&sy@s@a(ss)@ayht)", &document, &uri, &command, &kind, &in.unread->json,
                &in.unread->headers, &bytes, &index, &size);
  in.document = document;
  in.document_uri = uri;
  in.command = command;
  gsize n = 0;
  const char* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &n, 1));
  in.inline_bytes.assign(data ? data : "", n);
  g_variant_unref(bytes);
  if (kind > static_cast<guint8>(wire::BodyKind::json_fd)) return std::nullopt;
  in.kind = static_cast<wire::BodyKind>(kind);
  if (index >= 0 && static_cast<size_t>(index) < fds.size()) in.fd = std::move(fds[index]);
  in.fd_size = size;
  return in;
}

void on_document(ViewState& state, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)"))) return;
  guint64 document = 0;
  const char* uri = nullptr;
  g_variant_get(params, "(t&s)", &document, &uri);
  state.tracker.announce(document, uri);
  // Take, in order, the waiting calls that the news decides.
  std::deque<Incoming> waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& in : waiting) take(state, std::move(in));
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, wire::kDocumentMessage) == 0) {
    on_document(state, message);
    return TRUE;
  }
  if (g_strcmp0(name, wire::kReleasedMessage) == 0) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) {
      guint32 count = 0;
      g_variant_get(params, "(u)", &count);
      descriptors_released(state, count);
    }
    return TRUE;
  }
  if (g_strcmp0(name, wire::kCallMessage) != 0) return FALSE;
  auto in = read_call(message);
  if (!in) {
    reply_for(message, state.view, "").error("a page command call could not be read");
    return TRUE;
  }
  take(state, std::move(*in));
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& state = *static_cast<ViewState*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  state.tracker.commit(uri ? uri : "");
  // A call still waiting comes from a document that was never named before this commit.
  std::deque<Incoming> waiting = std::move(state.waiting);
  state.waiting.clear();
  for (auto& in : waiting) refuse(state, std::move(in));
}

// A web process that ends abnormally leaves its window an unresponsive picture: say so and load
// the page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& state = *static_cast<ViewState*>(data);
  // Every answer still in flight or waiting went to the process that ended.
  state.descriptors_in_flight = 0;
  state.queued.clear();
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  const gint64 now = g_get_monotonic_time();
  const bool again = state.reloaded_at != 0 && now - state.reloaded_at < kReloadQuietMicros;
  std::fprintf(
      stderr, "the page of window %s %s%s\n", state.label.c_str(), why,
      again ? "; not reloading it, it ended soon after the last reload" : "; reloading it");
  if (again) return;
  state.reloaded_at = now;
  webkit_web_view_reload(view);
}

void free_state(gpointer data) {
  delete static_cast<ViewState*>(data);
}

}  // namespace

Result<void> read_call_args(PageCall& call) {
  std::shared_ptr<UnreadArgs> unread = std::exchange(call.unread, nullptr);
  if (!unread) return {};
  if (unread->headers) {
    GVariantIter iter;
    g_variant_iter_init(&iter, unread->headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &name, &value))
      call.headers.emplace_back(name, value);
  }
  if (call.raw) return {};
  std::string from_fd;
  std::string_view text;
  if (unread->json_fd) {
    from_fd.resize(unread->json_size);
    size_t done = 0;
    while (done < from_fd.size()) {
      ssize_t n = ::pread(unread->json_fd.get(), from_fd.data() + done, from_fd.size() - done,
                          static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("command " + call.command + ": the arguments could not be read");
      done += static_cast<size_t>(n);
    }
    text = from_fd;
  } else if (unread->json) {
    gsize n = 0;
    const char* json = g_variant_get_string(unread->json, &n);
    text = std::string_view(json, n);
  }
  // Strict, so that no argument record ever sees a key given twice.
  auto parsed = parse_json_strict(text, {.mark_unreadable_strings = true});
  if (!parsed || !parsed->is_object())
    return fail("command " + call.command + ": the arguments could not be read");
  call.args = std::move(*parsed);
  return {};
}

Result<void> init_page_invoke(WebKitWebContext* context, const fs::path& extension_dir) {
  assert_main_thread("init_page_invoke");
  fs::path module = extension_dir / kExtensionFile;
  std::error_code ec;
  if (!fs::is_regular_file(module, ec))
    return fail("the page command module " + module.string() + " is missing");
  webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(u)", wire::kProtocol));
  return {};
}

void attach_page_invoke(WebKitWebView* view, std::string label, InvokeHandler handler) {
  assert_main_thread("attach_page_invoke");
  if (g_object_get_data(G_OBJECT(view), kStateKey)) {
    std::fprintf(stderr, "attach_page_invoke: the view %s is already attached\n", label.c_str());
    std::abort();
  }
  auto* state = new ViewState{view, std::move(label), std::move(handler)};
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, free_state);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
}

fs::path extension_dir_for(const fs::path& program_path) {
  return (program_path.parent_path() / ".." / "lib" / "tamsic").lexically_normal();
}

}  // namespace platform

// The web-process side of page commands. It defines the invoke function on the window of every
// main frame before any script of the page runs, sends each call to the web view as a user
// message (large request bodies as sealed memfds) and settles the call's promise with the reply
// (large answers arrive as descriptors and are read straight into a new ArrayBuffer).
//
// Each main-frame document gets a key. The extension names the current document to the view
// whenever one becomes current, and stamps every call with its document's key and address; the
// view takes calls only from the document it was told about after its last load commit.
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gmodule.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/gobject_ptr.h"
#include "platform/base/huge_pages.h"
#include "platform/base/unique_fd.h"
#include "platform/base/write_all.h"
#include "platform/webext/wire.h"

namespace {

namespace wire = platform::wire;

template <class T>
using Ref = platform::OwnedRef<T>;

constexpr const char* kGoneText = "the page that made this call is no longer shown";
constexpr const char* kMismatchText =
    "the page command module does not match the program (reinstall the program)";
constexpr const char* kUnhandledText = "page commands are not available in this window";

WebKitWebExtension* g_extension = nullptr;
bool g_protocol_matches = false;

// One document of a main frame. Its window's invoke function and page-show listener hold it,
// and so does every call in flight; it holds nothing of JavaScript, so windows are freed as usual.
struct Document {
  uint64_t key = 0;
  std::string uri;
  uint64_t page_id = 0;
  mutable GWeakRef frame;

  Document(uint64_t k, std::string u, uint64_t page, WebKitFrame* f)
      : key(k), uri(std::move(u)), page_id(page) {
    g_weak_ref_init(&frame, f);
  }
  ~Document() { g_weak_ref_clear(&frame); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};
using DocumentPtr = std::shared_ptr<Document>;

void delete_document_ptr(gpointer p) {
  delete static_cast<DocumentPtr*>(p);
}

uint64_t new_document_key() {
  static uint32_t counter = 0;
  return (uint64_t{static_cast<uint32_t>(::getpid())} << 32) | ++counter;
}

std::string text_of(const char* s) {
  if (!s) return {};
  if (g_utf8_validate(s, -1, nullptr)) return s;
  gchar* valid = g_utf8_make_valid(s, -1);
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string take_text(char* s) {
  std::string out = text_of(s);
  g_free(s);
  return out;
}

// A JavaScript value as text; nullopt when it holds a NUL character, which no message can carry
// (cutting the text there would turn it into another name).
std::optional<std::string> text_without_nul(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::string();
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  std::optional<std::string> out;
  if (!data || memchr(data, '\0', n) == nullptr)
    out = text_of(std::string(data ? data : "", n).c_str());
  g_bytes_unref(bytes);
  return out;
}

// The pending exception of `context` as text, cleared; nullopt when there is none.
std::optional<std::string> take_exception(JSCContext* context) {
  JSCException* e = jsc_context_get_exception(context);
  if (!e) return std::nullopt;
  std::string text = take_text(jsc_exception_to_string(e));
  jsc_context_clear_exception(context);
  return text;
}

// Asking an invoke function which document it serves: called from here while this flag is set,
// it records its document and returns. Page code cannot set the flag.
bool g_identifying = false;
Document* g_identified = nullptr;

// The document whose window is now the current one of `frame`, or null.
Document* document_of_window(WebKitFrame* frame) {
  Ref<JSCContext> context(
      webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default()));
  if (!context) return nullptr;
  Ref<JSCValue> global(jsc_context_get_global_object(context.get()));
  Ref<JSCValue> fn(jsc_value_object_get_property(global.get(), wire::kInvokeName));
  Document* found = nullptr;
  if (fn && jsc_value_is_function(fn.get())) {
    g_identifying = true;
    g_identified = nullptr;
    Ref<JSCValue> ignored(jsc_value_function_call(fn.get(), G_TYPE_NONE));
    found = g_identified;
    g_identifying = false;
    g_identified = nullptr;
  }
  return found;
}

// The page of `doc` while it is open. Frames are only touched through a page the extension still
// lists: a closed page's frames are gone.
WebKitWebPage* live_page(const Document& doc) {
  return webkit_web_extension_get_page(g_extension, doc.page_id);
}

bool is_current(const Document& doc) {
  if (!live_page(doc)) return false;
  Ref<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&doc.frame)));
  return frame && document_of_window(frame.get()) == &doc;
}

void announce(const Document& doc) {
  WebKitWebPage* page = live_page(doc);
  if (!page) return;
  GVariant* params = g_variant_new("(ts)", static_cast<guint64>(doc.key), doc.uri.c_str());
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(wire::kDocumentMessage, params), nullptr, nullptr, nullptr);
}

// One call in flight: its document and the settling functions of its promise.
struct Call {
  DocumentPtr doc;
  Ref<JSCValue> resolve;
  Ref<JSCValue> reject;
};

void capture_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->resolve.reset(JSC_VALUE(g_object_ref(resolve)));
  call->reject.reset(JSC_VALUE(g_object_ref(reject)));
}

void settle(JSCValue* fn, JSCValue* value) {
  Ref<JSCValue> ignored(jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with(const Call& call, const std::string& text) {
  JSCContext* context = jsc_value_get_context(call.reject.get());
  Ref<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  settle(call.reject.get(), value.get());
}

// Copies a large request body into a new sealed memfd and adds it to `list`. The seals let the
// view use the descriptor as the body without copying it again.
std::optional<std::string> add_body_descriptor(const uint8_t* data, size_t size, GUnixFDList* list,
                                               gint* index) {
  platform::UniqueFd fd(::memfd_create("tamsic-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return std::string("cannot pass the request body: ") + strerror(errno);
  if (auto failed = platform::write_all(fd.get(), data, size)) {
    return std::string("cannot pass the request body: ") +
           (*failed ? strerror(*failed) : "the write made no progress");
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::string("cannot seal the request body: ") + strerror(errno);
  GError* error = nullptr;
  *index = g_unix_fd_list_append(list, fd.get(), &error);  // the list keeps its own duplicate
  if (*index < 0) {
    std::string text = std::string("cannot pass the request body: ") + error->message;
    g_error_free(error);
    return text;
  }
  return std::nullopt;
}

JSCValue* arg(GPtrArray* args, guint i) {
  return i < args->len ? static_cast<JSCValue*>(g_ptr_array_index(args, i)) : nullptr;
}

bool is_nothing(JSCValue* v) {
  return !v || jsc_value_is_undefined(v) || jsc_value_is_null(v);
}

struct RequestBody {
  bool raw = false;
  std::string json = "{}";
  Ref<JSCValue> bytes;  // an ArrayBuffer or a typed array over the body's bytes
};

// The call's payload: nothing, bytes (ArrayBuffer, typed array, DataView), or an argument object
// sent as JSON text.
std::optional<std::string> read_payload(JSCContext* context, JSCValue* payload, RequestBody& out) {
  if (is_nothing(payload)) return std::nullopt;
  if (jsc_value_is_array_buffer(payload) || jsc_value_is_typed_array(payload)) {
    out.raw = true;
    out.bytes.reset(JSC_VALUE(g_object_ref(payload)));
    return std::nullopt;
  }
  if (!jsc_value_is_object(payload) || jsc_value_is_array(payload))
    return std::string("the arguments of a command must be an object or bytes");
  bool data_view = jsc_value_object_is_instance_of(payload, "DataView");
  take_exception(context);  // a page that removed its DataView global has none
  if (data_view) {
    Ref<JSCValue> buffer(jsc_value_object_get_property(payload, "buffer"));
    Ref<JSCValue> offset(jsc_value_object_get_property(payload, "byteOffset"));
    Ref<JSCValue> length(jsc_value_object_get_property(payload, "byteLength"));
    if (auto thrown = take_exception(context)) return thrown;
    if (buffer && jsc_value_is_array_buffer(buffer.get())) {
      // The page may have replaced the getters: the view must lie within its buffer.
      const double at = jsc_value_to_double(offset.get());
      const double n = jsc_value_to_double(length.get());
      const double size = static_cast<double>(jsc_value_array_buffer_get_size(buffer.get()));
      if (auto thrown = take_exception(context)) return thrown;
      if (!(at >= 0 && n >= 0 && at == std::floor(at) && n == std::floor(n) && at <= size &&
            n <= size - at))
        return std::string("the DataView does not lie within its buffer");
      out.raw = true;
      out.bytes.reset(jsc_value_new_typed_array_with_buffer(
          buffer.get(), JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(at), static_cast<gssize>(n)));
      if (auto thrown = take_exception(context)) return thrown;
      if (!out.bytes) return std::string("cannot read the bytes of the DataView");
      return std::nullopt;
    }
  }
  char* json = jsc_value_to_json(payload, 0);
  if (auto thrown = take_exception(context)) {
    g_free(json);
    return thrown;
  }
  if (!json) return std::string("the arguments of a command must be an object or bytes");
  out.json = take_text(json);
  return std::nullopt;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// options.headers: an object of header name -> value (converted to text).
std::optional<std::string> read_headers(JSCContext* context, JSCValue* options, Headers& out) {
  if (is_nothing(options) || !jsc_value_is_object(options)) return std::nullopt;
  Ref<JSCValue> headers(jsc_value_object_get_property(options, "headers"));
  if (auto thrown = take_exception(context)) return thrown;
  if (!headers || !jsc_value_is_object(headers.get())) return std::nullopt;
  gchar** names = jsc_value_object_enumerate_properties(headers.get());
  if (auto thrown = take_exception(context)) {
    g_strfreev(names);
    return thrown;
  }
  for (gchar** name = names; name && *name; ++name) {
    Ref<JSCValue> value(jsc_value_object_get_property(headers.get(), *name));
    std::optional<std::string> text = value ? text_without_nul(value.get()) : std::string();
    if (auto thrown = take_exception(context)) {
      g_strfreev(names);
      return thrown;
    }
    if (!text) {
      g_strfreev(names);
      return std::string("request headers must not contain NUL characters");
    }
    out.emplace_back(text_of(*name), std::move(*text));
  }
  g_strfreev(names);
  return std::nullopt;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data);

// Sends one call; on success the call belongs to the reply callback.
std::optional<std::string> send_call(JSCContext* context, std::unique_ptr<Call>& call,
                                     GPtrArray* args) {
  if (!g_protocol_matches) return std::string(kMismatchText);
  const Document& doc = *call->doc;
  JSCValue* name = arg(args, 0);
  if (!name || !jsc_value_is_string(name)) return std::string("the command name must be a string");
  std::optional<std::string> command = text_without_nul(name);
  if (!command) return std::string("the command name must not contain NUL characters");
  RequestBody body;
  if (auto failed = read_payload(context, arg(args, 1), body)) return failed;
  Headers headers;
  if (auto failed = read_headers(context, arg(args, 2), headers)) return failed;
  // Page code may have run above (getters, toJSON).
  if (!is_current(doc)) return std::string(kGoneText);

  GVariantBuilder header_list;
  g_variant_builder_init(&header_list, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [k, v] : headers)
    g_variant_builder_add(&header_list, "(ss)", k.c_str(), v.c_str());

  static const guint8 kNoBytes = 0;
  auto kind = wire::BodyKind::none;
  GVariant* inline_bytes = nullptr;
  Ref<GUnixFDList> fds;
  gint fd_index = -1;
  guint64 fd_size = 0;
  if (body.raw) {
    JSCValue* v = body.bytes.get();
    // The data pointer may move with any other JSC call, so take it last and use it at once.
    size_t size = 0;
    const guint8* data = nullptr;
    if (jsc_value_is_array_buffer(v)) {
      gsize n = 0;
      data = static_cast<const guint8*>(jsc_value_array_buffer_get_data(v, &n));
      size = n;
    } else {
      size = jsc_value_typed_array_get_size(v);
      data = static_cast<const guint8*>(jsc_value_typed_array_get_data(v, nullptr));
    }
    if (!data) size = 0;  // a detached buffer
    if (size <= wire::kInlineLimit) {
      kind = wire::BodyKind::inline_bytes;
      inline_bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, size ? data : &kNoBytes, size, 1);
    } else {
      kind = wire::BodyKind::fd_bytes;
      fds.reset(g_unix_fd_list_new());
      if (auto failed = add_body_descriptor(data, size, fds.get(), &fd_index)) {
        g_variant_builder_clear(&header_list);
        return failed;
      }
      fd_size = size;
    }
  }
  if (!body.raw && body.json.size() > wire::kInlineLimit) {
    kind = wire::BodyKind::json_fd;
    fds.reset(g_unix_fd_list_new());
    if (auto failed = add_body_descriptor(reinterpret_cast<const uint8_t*>(body.json.data()),
                                          body.json.size(), fds.get(), &fd_index)) {
      g_variant_builder_clear(&header_list);
      return failed;
    }
    fd_size = body.json.size();
    body.json.clear();
  }
  if (!inline_bytes) inline_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &kNoBytes, 0, 1);

  GVariant* params =
      g_variant_new("(tssys@a(ss)@ayht)", static_cast<guint64>(doc.key), doc.uri.c_str(),
                    command->c_str(), static_cast<guint8>(kind), body.raw ? "" : body.json.c_str(),
                    g_variant_builder_end(&header_list), inline_bytes, fd_index, fd_size);
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(wire::kCallMessage, params, fds.get());
  webkit_web_page_send_message_to_view(live_page(doc), message, nullptr, on_reply, call.release());
  return std::nullopt;
}

// Resolves with a new ArrayBuffer of `size` bytes that `fill` writes.
template <class Fill>
void resolve_bytes(const Call& call, size_t size, Fill fill) {
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  Ref<JSCValue> array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  if (auto thrown = take_exception(context)) return reject_with(call, *thrown);
  if (!array) return reject_with(call, "cannot make an ArrayBuffer for the answer");
  if (size > 0) {
    auto* p = static_cast<guint8*>(jsc_value_typed_array_get_data(array.get(), nullptr));
    if (!p) return reject_with(call, "cannot make an ArrayBuffer for the answer");
    // The answer is written whole: asking for huge pages costs no memory.
    platform::advise_huge_pages(p, size);
    if (auto failed = fill(p)) return reject_with(call, *failed);
  }
  Ref<JSCValue> buffer(jsc_value_typed_array_get_buffer(array.get()));
  settle(call.resolve.get(), buffer.get());
}

std::optional<std::string> read_at_start(int fd, guint8* p, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot read the answer: ") + strerror(errno);
    }
    if (n == 0) return std::string("the answer ended early");
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

void deliver(const Call& call, WebKitUserMessage* reply, std::vector<platform::UniqueFd>& fds) {
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (g_strcmp0(webkit_user_message_get_name(reply), wire::kReplyName) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kReplyType))) {
    return reject_with(call, "the answer could not be read");
  }
  guint8 kind = 0;
  const char* text = nullptr;
  GVariant* bytes = nullptr;
  gint32 index = -1;
  guint64 size = 0;
  g_variant_get(params, "(y&s@ayht)", &kind, &text, &bytes, &index, &size);
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  switch (static_cast<wire::AnswerKind>(kind)) {
    case wire::AnswerKind::json: {
      Ref<JSCValue> value(jsc_value_new_from_json(context, text));
      if (take_exception(context) || !value) {
        reject_with(call, "the answer is not valid JSON");
      } else {
        settle(call.resolve.get(), value.get());
      }
      break;
    }
    case wire::AnswerKind::inline_bytes: {
      gsize n = 0;
      const void* data = g_variant_get_fixed_array(bytes, &n, 1);
      resolve_bytes(call, n, [&](guint8* p) -> std::optional<std::string> {
        memcpy(p, data, n);
        return std::nullopt;
      });
      break;
    }
    case wire::AnswerKind::fd_bytes: {
      struct stat st;
      if (index < 0 || static_cast<size_t>(index) >= fds.size() ||
          ::fstat(fds[index].get(), &st) != 0 || static_cast<guint64>(st.st_size) < size) {
        reject_with(call, "the answer could not be read");
        break;
      }
      int fd = fds[index].get();
      resolve_bytes(call, size, [&](guint8* p) { return read_at_start(fd, p, size); });
      break;
    }
    case wire::AnswerKind::error:
      reject_with(call, text);
      break;
    default:
      reject_with(call, "the answer could not be read");
  }
  g_variant_unref(bytes);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  Ref<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  // Every descriptor is owned from here on, so each path closes it.
  std::vector<platform::UniqueFd> fds;
  if (reply) {
    if (GUnixFDList* list = webkit_user_message_get_fd_list(reply.get())) {
      gint n = 0;
      gint* raw = g_unix_fd_list_steal_fds(list, &n);
      for (gint i = 0; i < n; ++i) fds.emplace_back(raw[i]);
      g_free(raw);
    }
  }
  bool unhandled = error && g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR,
                                            WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
  g_clear_error(&error);
  // The answer of a document that is no longer shown is dropped, never put into its window.
  if (is_current(*call->doc)) {
    if (!reply) {
      reject_with(*call, unhandled ? kUnhandledText : kGoneText);
    } else {
      deliver(*call, reply.get(), fds);
    }
  }
  // Closed now, whatever became of the answer: the view may send the next waiting one.
  if (!fds.empty()) {
    fds.clear();
    if (WebKitWebPage* page = WEBKIT_WEB_PAGE(source)) {
      webkit_web_page_send_message_to_view(
          page, webkit_user_message_new(wire::kReleasedMessage, g_variant_new("(u)", 1u)), nullptr,
          nullptr, nullptr);
    }
  }
}

JSCValue* invoke(GPtrArray* args, gpointer data) {
  const DocumentPtr& doc = *static_cast<DocumentPtr*>(data);
  JSCContext* context = jsc_context_get_current();
  if (g_identifying) {
    g_identified = doc.get();
    return jsc_value_new_undefined(context);
  }
  jsc_context_clear_exception(context);
  // A function kept from a window that has moved on: a promise of that window could never settle
  // (its realm runs no more jobs), so the caller gets an exception instead.
  if (!is_current(*doc)) {
    jsc_context_throw(context, kGoneText);
    return jsc_value_new_undefined(context);
  }
  auto call = std::make_unique<Call>();
  call->doc = doc;
  JSCValue* promise = jsc_value_new_promise(context, capture_settlers, call.get());
  if (auto refusal = send_call(context, call, args)) reject_with(*call, *refusal);
  return promise;
}

// Shown again from the back/forward cache, a document is current once more without a new window:
// name it again. (It also fires after an ordinary load, when the name is already known.)
void on_page_show(GPtrArray*, gpointer data) {
  const DocumentPtr& doc = *static_cast<DocumentPtr*>(data);
  if (is_current(*doc)) announce(*doc);
}

constexpr const char* kHoldPopupNames =
    "if (window.opener) for (const name of ['__obxShellFlags', 'ombrixDesktop'])"
    " Object.defineProperty(window, name, {value: undefined, writable: false,"
    " enumerable: false, configurable: false});";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  std::string uri = text_of(webkit_frame_get_uri(frame));
  // The initial empty document's window is kept for a first load of the same origin, and still
  // holds its invoke function: that function now serves the new document, under a new key.
  if (Document* kept = document_of_window(frame)) {
    kept->key = new_document_key();
    kept->uri = uri;
    announce(*kept);
    return;
  }
  Ref<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!context) return;
  Ref<JSCValue> global(jsc_context_get_global_object(context.get()));
  auto doc =
      std::make_shared<Document>(new_document_key(), uri, webkit_web_page_get_id(page), frame);
  Ref<JSCValue> fn(jsc_value_new_function_variadic(context.get(), wire::kInvokeName,
                                                   G_CALLBACK(invoke), new DocumentPtr(doc),
                                                   delete_document_ptr, JSC_TYPE_VALUE));
  // Neither writable, enumerable nor configurable: the page can neither replace nor remove it.
  jsc_value_object_define_property_data(global.get(), wire::kInvokeName,
                                        static_cast<JSCValuePropertyFlags>(0), fn.get());
  // No page script has run yet, so addEventListener is still the window's own.
  Ref<JSCValue> listener(
      jsc_value_new_function_variadic(context.get(), nullptr, G_CALLBACK(on_page_show),
                                      new DocumentPtr(doc), delete_document_ptr, G_TYPE_NONE));
  Ref<JSCValue> ignored(jsc_value_object_invoke_method(global.get(), "addEventListener",
                                                       G_TYPE_STRING, "pageshow", JSC_TYPE_VALUE,
                                                       listener.get(), G_TYPE_NONE));
  if (auto thrown = take_exception(context.get())) g_warning("page commands: %s", thrown->c_str());
  // A popup's first, empty document is made in its opener's page, with the opener's scripts,
  // and its window lives on into the popup's first page of the same origin. Popups get neither
  // the flags nor the page API: hold both names so those scripts find them taken.
  if (uri.empty() || uri == "about:blank") {
    Ref<JSCValue> held(jsc_context_evaluate(context.get(), kHoldPopupNames, -1));
    if (auto thrown = take_exception(context.get()))
      g_warning("page commands: %s", thrown->c_str());
  }
  announce(*doc);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  g_extension = extension;
  auto* data = const_cast<GVariant*>(user_data);
  guint32 protocol = 0;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(u)")))
    g_variant_get(data, "(u)", &protocol);
  g_protocol_matches = protocol == wire::kProtocol;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}

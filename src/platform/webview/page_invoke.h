// The page command transport. A web-process extension of the shell defines the page's invoke
// function in every main frame (`__ombrixInvoke(command, payload, options)`, before any script of
// the page runs); its calls reach the view's InvokeHandler together with the calling window's
// label and the origin of the committed document that made the call, both learned from the
// transport, never from what the page says. Raw bodies travel as sealed memfds.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/body.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace platform {

struct UnreadArgs;

struct PageCall {
  std::string command;
  bool raw = false;  // a byte array came instead of an argument object
  // The argument object (an empty object when none, or when raw) and the request headers as the
  // page gave them, once read_call_args has read them.
  Json args = Json::object();
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;                           // the request body when raw
  std::string window_label;            // from the transport, never from the page
  std::string origin_scheme;           // of the committed document that made the call (lower case)
  std::string origin_host;             // its host ("" when none)
  std::string origin;                  // e.g. "ombrix://localhost", "http://127.0.0.1:8080", "null"
  std::shared_ptr<UnreadArgs> unread;  // what read_call_args has still to read
};

// Reads the call's argument text (strictly: a key given twice fails) and its headers into `args`
// and `headers`. A handler calls it on the thread that runs the command, so that a large argument
// is read there and not on the main thread. Any thread; later calls do nothing.
Result<void> read_call_args(PageCall& call);

// The completion handle of one call: copyable and usable from any thread. Only the first answer
// counts; a handle whose last copy is dropped unanswered rejects the call with
// "command <name> ended without an answer". Answers for a view that is gone, or for a page that
// has moved on, are dropped.
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Resolves with the JSON value.
  void json(Json value) const;
  // Resolves with an ArrayBuffer of the body's bytes. Large bodies are handed to the page as a
  // sealed memfd; one that is not already one is copied into one on the blocking pool.
  void bytes(Body body) const;
  // Rejects with the text.
  void error(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};

// Called on the main thread, once per call, with the arguments not read yet (read_call_args).
using InvokeHandler = std::function<void(PageCall call, Reply reply)>;

// The extension module's file name, in the folder that extension_dir_for gives.
inline constexpr const char* kExtensionFile = "libtamsic-webext.so";

// Points the web context at the extension folder. Call it before the context starts its first web
// process. Fails, naming the file, when the module is not there.
Result<void> init_page_invoke(WebKitWebContext* context,
                              const std::filesystem::path& extension_dir);

// Carries the page calls of `view` to `handler`, with `label` as the calling window's label. Call
// it once per view, before the view loads anything.
void attach_page_invoke(WebKitWebView* view, std::string label, InvokeHandler handler);

// Where the extension lies for a program at `program_path`: <program's folder>/../lib/tamsic.
std::filesystem::path extension_dir_for(const std::filesystem::path& program_path);

}  // namespace platform

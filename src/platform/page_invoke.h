// Page command calls: the invoke function that the web-process extension gives every page, and
// the UI side that hands each call to the dispatcher with the caller's label and origin.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/body.h"
#include "platform/json.h"
#include "platform/result.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace platform {

struct PageCall {
  std::string command;
  bool raw = false;  // a byte array came instead of an argument object
  Json args;         // the argument object (empty when none) when !raw
  Body body;         // the raw request body when raw
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;   // from the transport, never from the page
  std::string origin_scheme;  // of the committed document that made the call, lower case
  std::string origin_host;
  std::string origin;  // "ombrix://localhost", "http://127.0.0.1:8080", "null"
};

struct ReplyState;

// The completion handle of one call: copyable, any thread, answered at most once.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  void json(Json value) const;
  void bytes(Body body) const;
  void error(std::string text) const;

 private:
  std::shared_ptr<ReplyState> state_;
};

// Called on the main thread for each call.
using InvokeHandler = std::function<void(PageCall call, Reply reply)>;

Result<void> init_page_invoke(WebKitWebContext* context, const std::filesystem::path& extension_dir);
void attach_page_invoke(WebKitWebView* view, std::string label, InvokeHandler handler);
std::filesystem::path extension_dir_for(const std::filesystem::path& program_path);

}  // namespace platform

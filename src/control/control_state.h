// The control endpoint's managed state, registered empty at every start, the running endpoint,
// and the hub's commands that start, stop, inspect and re-key it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"

namespace platform {
class App;
class HttpServer;
}  // namespace platform

namespace obx {

struct Suite;

using SessionClock = std::chrono::steady_clock;

// One running endpoint, shared by the state and every request being answered; the server and its
// port go when the last of them lets go.
struct RunningServer : std::enable_shared_from_this<RunningServer> {
  RunningServer(std::shared_ptr<platform::HttpServer> server, std::string token, uint16_t port)
      : token(std::move(token)), port(port), server(std::move(server)) {}

  std::mutex token_mutex;
  std::string token;  // requests are checked against this copy

  // Session key -> last use. "/mcp" keys are session ids, "/control" keys "control:<name>".
  std::mutex sessions_mutex;
  std::map<std::string, SessionClock::time_point> sessions;

  const uint16_t port;

  // Last, so that it goes first: the server's threads check request heads against the fields
  // above until they end.
  const std::shared_ptr<platform::HttpServer> server;
};

// What the hub page sent back for one request.
struct PageReply {
  std::optional<platform::Json> answer;  // none: the page answered null
  bool missing = false;                  // the page has no listener
};

// Lock order: server_mutex before token_mutex and before the running endpoint's locks.
struct Control {
  std::mutex token_mutex;
  std::optional<std::string> token;  // memory only, never written to disk

  std::mutex server_mutex;
  std::shared_ptr<RunningServer> server;  // null while stopped

  // Requests waiting for the hub page's answer, by request id.
  std::mutex pending_mutex;
  std::map<uint64_t, std::function<void(PageReply)>> pending;

  std::atomic<uint64_t> next_id{0};
};

// Lets go of a stopped endpoint's share on a thread that `start` makes (`spawn_thread` in the
// program): should it be the last, the endpoint's end waits for its last answers to be sent.
// With no thread, the share is kept.
void let_go_elsewhere(std::shared_ptr<RunningServer> running,
                      const std::function<platform::Result<void>(std::function<void()>)>& start);

// The ports the endpoint tries, in order.
inline constexpr uint16_t kFirstControlPort = 47615;
inline constexpr uint16_t kLastControlPort = 47634;

// Nothing when the caller may use the control commands, else the error text.
std::optional<std::string> hub_only(std::string_view label, bool suite);

// 32 random bytes in unpadded URL-safe base64 (43 characters).
std::string new_token();
// 16 random bytes in lowercase hexadecimal (32 characters).
std::string new_session_id();

// {"port","running","token","url"} of a running endpoint.
platform::Json server_status(RunningServer& running);

// The hub's commands; main thread.
platform::Result<platform::Json> obx_control_start(platform::App& app, std::string_view caller,
                                                   const Suite& suite, Control& control);
platform::Result<platform::Json> obx_control_stop(std::string_view caller, const Suite& suite,
                                                  Control& control);
platform::Result<platform::Json> obx_control_server(std::string_view caller, const Suite& suite,
                                                    Control& control);
platform::Result<platform::Json> obx_control_new_token(std::string_view caller, const Suite& suite,
                                                       Control& control);
platform::Result<platform::Json> obx_control_drop_session(std::string_view caller,
                                                          const Suite& suite, Control& control,
                                                          const std::string& id);

}  // namespace obx

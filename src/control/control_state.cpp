#include "control/control_state.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "control/control_http.h"
#include "platform/base/random.h"
#include "platform/http/http_server.h"
#include "platform/runtime/runtime.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

using platform::Json;
using platform::Result;

// A request is answered on its connection's thread, which holds little more: a body of at most
// 4 MiB lives on the heap.
constexpr size_t kRequestStack = 2 * 1024 * 1024;

// Every endpoint the program runs counts against one cap: a stopped one's last requests still hold
// their threads and descriptors while its successor takes new ones.
const std::shared_ptr<platform::HttpConnectionSlots>& connection_slots() {
  static auto* slots =
      new std::shared_ptr<platform::HttpConnectionSlots>(platform::http_connection_slots());
  return *slots;
}

void clear_sessions(RunningServer& running) {
  std::lock_guard lock(running.sessions_mutex);
  running.sessions.clear();
}

// The end of an endpoint waits for its connections' threads, so when its last share goes on one
// of them, it ends on a thread of its own.
void release_endpoint(RunningServer* running) {
  if (!platform::http_handling()) {
    delete running;
    return;
  }
  auto started = platform::spawn_thread([running] { delete running; });
  if (!started)
    std::fprintf(stderr, "a stopped control endpoint is kept: no thread to end it: %s\n",
                 started.error().c_str());
}

// Each request is answered on the thread of the connection that brought it, with a share of the
// endpoint of its own: no other thread is woken on its way.
std::function<void(std::unique_ptr<platform::IncomingRequest>)> answer_on_connection(
    platform::App& app, std::shared_ptr<std::atomic<RunningServer*>> endpoint) {
  return
      [&app, endpoint = std::move(endpoint)](std::unique_ptr<platform::IncomingRequest> request) {
        // A request that comes while the endpoint is being made waits for it. The endpoint outlives
        // its server's threads, but may be ending: then the request gets the default answer.
        endpoint->wait(nullptr, std::memory_order_acquire);
        auto running = endpoint->load(std::memory_order_acquire)->weak_from_this().lock();
        if (running) handle_control_request(app, std::move(running), std::move(request));
      };
}

}  // namespace

void let_go_elsewhere(std::shared_ptr<RunningServer> running,
                      const std::function<Result<void>(std::function<void()>)>& start) {
  auto* last = new std::shared_ptr<RunningServer>(std::move(running));
  auto started = start([last] { delete last; });
  // Kept rather than let go here, where it could freeze the window.
  if (!started)
    std::fprintf(stderr, "a stopped control endpoint is kept: no thread to end it: %s\n",
                 started.error().c_str());
}

std::optional<std::string> hub_only(std::string_view label, bool suite) {
  if (!suite) return "off: not the suite";
  if (label != kHubLabel) return "not_allowed: only the hub";
  return std::nullopt;
}

std::string new_token() {
  std::array<uint8_t, 32> bytes;
  platform::system_random(bytes);
  return platform::base64url_unpadded(bytes);
}

std::string new_session_id() {
  std::array<uint8_t, 16> bytes;
  platform::system_random(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Json server_status(RunningServer& running) {
  std::string token;
  {
    std::lock_guard lock(running.token_mutex);
    token = running.token;
  }
  Json j = Json::object();
  j["port"] = running.port;
  j["running"] = true;
  j["token"] = std::move(token);
  j["url"] = "http://127.0.0.1:" + std::to_string(running.port) + "/mcp";
  return j;
}

Result<Json> obx_control_start(platform::App& app, std::string_view caller, const Suite& suite,
                               Control& control) {
  if (auto refused = hub_only(caller, suite.on)) return platform::fail(*refused);
  std::lock_guard server_lock(control.server_mutex);
  if (control.server) return server_status(*control.server);

  std::shared_ptr<platform::HttpServer> server;
  uint16_t port = 0;
  // The endpoint that the server checks request heads against, once it is made.
  auto checked = std::make_shared<std::atomic<RunningServer*>>(nullptr);
  for (uint32_t p = kFirstControlPort; p <= kLastControlPort; ++p) {
    auto listener = platform::tcp_listen_loopback(uint16_t(p));
    if (!listener) continue;
    auto made =
        platform::http_listen(std::move(*listener), {.body_limit = kControlBodyLimit,
                                                     .slots = connection_slots(),
                                                     .refused_at_head = head_check(checked),
                                                     .handler = answer_on_connection(app, checked),
                                                     .thread_stack = kRequestStack});
    if (!made) continue;
    server = std::move(*made);
    port = uint16_t(p);
    break;
  }
  if (!server) return platform::fail("no free port near 47615");

  std::string token;
  {
    std::lock_guard lock(control.token_mutex);
    if (!control.token) control.token = new_token();
    token = *control.token;
  }
  std::shared_ptr<RunningServer> running(
      new RunningServer(std::move(server), std::move(token), port), release_endpoint);
  checked->store(running.get(), std::memory_order_release);
  checked->notify_all();
  Json status = server_status(*running);
  control.server = std::move(running);
  return status;
}

Result<Json> obx_control_stop(std::string_view caller, const Suite& suite, Control& control) {
  if (auto refused = hub_only(caller, suite.on)) return platform::fail(*refused);
  std::shared_ptr<RunningServer> running;
  {
    std::lock_guard server_lock(control.server_mutex);
    running = std::move(control.server);
    control.server = nullptr;
    if (running) {
      platform::http_unblock(*running->server);
      clear_sessions(*running);
    }
  }
  // Should Control's share be the last, the server waits for answers already handed over to be
  // sent before its threads end: that wait is not the main thread's.
  if (running)
    let_go_elsewhere(std::move(running), [](std::function<void()> fn) {
      return platform::spawn_thread(std::move(fn));
    });
  return Json();
}

Result<Json> obx_control_server(std::string_view caller, const Suite& suite, Control& control) {
  if (auto refused = hub_only(caller, suite.on)) return platform::fail(*refused);
  std::lock_guard server_lock(control.server_mutex);
  if (control.server) return server_status(*control.server);
  Json j = Json::object();
  j["running"] = false;
  return j;
}

Result<Json> obx_control_new_token(std::string_view caller, const Suite& suite, Control& control) {
  if (auto refused = hub_only(caller, suite.on)) return platform::fail(*refused);
  std::string token = new_token();
  {
    std::lock_guard lock(control.token_mutex);
    control.token = token;
  }
  std::lock_guard server_lock(control.server_mutex);
  if (control.server) {
    {
      std::lock_guard lock(control.server->token_mutex);
      control.server->token = token;
    }
    clear_sessions(*control.server);
  }
  return Json(token);
}

Result<Json> obx_control_drop_session(std::string_view caller, const Suite& suite, Control& control,
                                      const std::string& id) {
  if (auto refused = hub_only(caller, suite.on)) return platform::fail(*refused);
  std::lock_guard server_lock(control.server_mutex);
  if (!control.server) return Json(false);
  std::lock_guard lock(control.server->sessions_mutex);
  return Json(control.server->sessions.erase(id) > 0);
}

}  // namespace obx

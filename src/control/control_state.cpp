#include "control/control_state.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "control/control_http.h"
#include "platform/base/random.h"
#include "platform/http/http_server.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/thread_cache.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

using platform::Json;
using platform::Result;

// Request threads hold little: a body of at most 4 MiB lives on the heap.
constexpr size_t kRequestStack = 2 * 1024 * 1024;

// Every request gets a thread of its own; finished ones are kept a while and reused.
platform::ThreadCache& request_threads() {
  static auto* cache = new platform::ThreadCache(kRequestStack);
  return *cache;
}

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

}  // namespace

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
                                                     .refused_at_head = head_check(checked)});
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
  auto running = std::make_shared<RunningServer>(std::move(server), std::move(token), port);
  checked->store(running.get(), std::memory_order_release);
  auto started = platform::spawn_thread([&app, running] { control_accept_loop(app, running); });
  if (!started) {
    std::fprintf(stderr, "the control endpoint's accept thread could not start: %s\n",
                 started.error().c_str());
    std::abort();
  }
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
  if (running) {
    // Should no thread start, the share goes here, when the lambda is dropped.
    (void)platform::spawn_thread([last = std::move(running)]() mutable { last.reset(); });
  }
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

void control_accept_loop(platform::App& app, std::shared_ptr<RunningServer> running) {
  for (;;) {
    auto next = platform::http_next_request(*running->server);
    if (!next) break;
    std::shared_ptr<platform::IncomingRequest> request = std::move(*next);
    // The thread that took the request answers it, and the loop goes on on another thread: the
    // request does not wait for a thread to be started, and each one has a thread of its own.
    auto went_on = request_threads().spawn(
        [&app, running]() mutable { control_accept_loop(app, std::move(running)); });
    if (went_on) {
      handle_control_request(app, std::move(running), std::move(request));
      return;
    }
    // Without a thread the request is dropped, gets the server's default answer, and this
    // thread goes on taking requests.
  }
}

}  // namespace obx

// The endpoint's HTTP protocol: each request is checked (size, host, origin, path, token, method,
// content type, JSON), given a session, handed to the hub page and answered with the page's
// answer. The decisions are a pure function of the request, the running endpoint and the page's
// outcome, so they can be tested on fake requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_state.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/http/http_server.h"

namespace platform {
class App;
}

namespace obx {

inline constexpr size_t kControlBodyLimit = 4194304;
inline constexpr size_t kControlSessionCap = 32;
// Deeper messages and page answers are refused: writing a value recurses.
inline constexpr size_t kControlMaxDepth = 512;

struct ControlRequest {
  std::string method;
  std::string target;
  platform::HttpHeaders headers;
  // Reads the body up to the given limit; a failure drops the request without an answer.
  std::function<platform::Result<platform::HttpBody>(size_t limit)> read_body;
};

struct ControlAnswer {
  unsigned status = 200;
  std::optional<platform::Json> body;
  platform::HttpHeaders extra;  // after the fixed headers, in this order
};

// What the hub page made of a message.
struct PageOutcome {
  enum class Kind { kNoResult, kNull, kValue } kind = Kind::kNoResult;
  platform::Json value;  // kValue only

  static PageOutcome none() { return {}; }
  static PageOutcome null() { return {Kind::kNull, {}}; }
  static PageOutcome of(platform::Json v) { return {Kind::kValue, std::move(v)}; }
};
using AskPage =
    std::function<PageOutcome(const platform::Json& message, const std::string& session_key)>;

// The refusal that a request's head decides (its host, origin, path and token, checked in this
// order), or none when it may use the endpoint. Each closes the connection.
std::optional<ControlAnswer> head_refusal(RunningServer& running, std::string_view target,
                                          const platform::HttpHeaders& headers);
// The check the endpoint's server makes of each head, so that a refused request's body is thrown
// away as it arrives. It waits until the endpoint is given. Must not outlive the endpoint's
// server.
std::function<bool(const platform::HttpHead&)> head_check(
    std::shared_ptr<std::atomic<RunningServer*>> running);

// The answer to one request, or none when its body could not be read.
std::optional<ControlAnswer> control_answer(RunningServer& running, const ControlRequest& request,
                                            const AskPage& ask_page);

// The headers an answer is sent with: Cache-Control, X-Content-Type-Options, Content-Type (with
// a body), then the extra headers.
platform::HttpHeaders answer_headers(const ControlAnswer& answer);
// Compact JSON with the members of every object in ascending order of their names.
std::string sorted_json(const platform::Json& value);

// Answers one request of the endpoint on its connection's thread, then lets go of the endpoint.
void handle_control_request(platform::App& app, std::shared_ptr<RunningServer> running,
                            std::shared_ptr<platform::IncomingRequest> request);

// Helpers of the protocol.
std::optional<std::string> header_value(const platform::HttpHeaders& headers,
                                        std::string_view name);
platform::Json rpc_error(const platform::Json& id, int64_t code, std::string_view message);
bool end_session(const std::optional<std::string>& key, RunningServer& running);
std::optional<std::string> oldest_session(
    const std::map<std::string, SessionClock::time_point>& sessions);
std::string default_client_name(const std::optional<std::string>& value);
std::string sanitize_client_name(std::string_view name);

}  // namespace obx

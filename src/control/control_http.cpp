/*
 * Decides and sends the answer to each request of the loopback control endpoint. head_refusal
 * checks host, Origin, path and bearer token against the RunningServer's token, both from the
 * server's early head check and again inside control_answer. control_answer then checks the query,
 * method, content type and JSON, picks a session key in the shared sessions map, and passes the
 * message to the hub page through AskPage. The page's outcome becomes a JSON-RPC reply, or 202
 * without a body for a message that is not a request. handle_control_request sends the answer with
 * object members in sorted order.
 */
#include "control/control_http.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include "control/forward.h"
#include "platform/base/ascii.h"
#include "platform/base/json_strict.h"

namespace obx {
namespace {

using platform::HttpHeaders;
using platform::Json;

// Same length, not empty, and every byte compared whatever the earlier ones were.
bool token_matches(std::string_view given, std::string_view token) {
  // Without the empty check, an empty stored token would accept "Bearer " with nothing after it,
  // both sides being zero bytes long.
  if (token.empty() || given.size() != token.size()) return false;
  return sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool content_type_ok(std::string_view value) {
  const std::string v = platform::ascii_lowercase(value);
  // "application/json" is 16 characters, so the prefix tests match only when a parameter follows:
  // "Application/JSON; charset=utf-8" passes, and "application/jsonp" does not.
  return v == "application/json" || (v.size() > 16 && (v.starts_with("application/json;") ||
                                                       v.starts_with("application/json ")));
}

// The code of a JSON-RPC error reply, when it is an integer that fits 64 signed bits.
std::optional<int64_t> error_code(const std::optional<Json>& reply) {
  if (!reply || !reply->is_object()) return std::nullopt;
  auto e = reply->find("error");
  if (e == reply->end() || !e->is_object()) return std::nullopt;
  auto c = e->find("code");
  if (c == e->end()) return std::nullopt;
  // A non-negative code may be held unsigned; one above INT64_MAX gives none rather than wrapping
  // to a negative value.
  if (c->is_number_unsigned()) {
    const uint64_t u = c->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (c->is_number_integer()) return c->get<int64_t>();
  return std::nullopt;
}

// Member names are written through dump so they come out escaped. The recursion goes as deep as
// the value's nesting. For example, {"b":1,"a":[{"d":2,"c":3}]} is written as
// {"a":[{"c":3,"d":2}],"b":1}.
void write_sorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> members;
    members.reserve(v.size());
    for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      out += Json(members[i]->first).dump();
      out.push_back(':');
      write_sorted(members[i]->second, out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      write_sorted(v[i], out);
    }
    out.push_back(']');
  } else {
    out += v.dump();
  }
}

// The first 64 characters of a text that should be UTF-8; a stray byte counts as a character.
std::string_view first_characters(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    const uint8_t b = uint8_t(s[i]);
    // The length comes from the lead byte's high bits (0xxxxxxx, 110xxxxx, 1110xxxx, 11110xxx);
    // any other lead byte counts alone.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut short by the end of the text counts as one byte, so the slice never runs past
    // the text.
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) len = 1;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  // The first matching name wins, so a repeated header's later values are ignored.
  for (const auto& [k, v] : headers)
    if (platform::ascii_iequals(k, name)) return v;
  return std::nullopt;
}

Json rpc_error(const Json& id, int64_t code, std::string_view message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = std::string(message);
  Json j = Json::object();
  j["error"] = std::move(e);
  j["id"] = id;
  j["jsonrpc"] = "2.0";
  return j;
}

namespace {

ControlAnswer refuse(unsigned status, const Json& id, int64_t code, std::string_view text,
                     HttpHeaders extra = {}) {
  return ControlAnswer{status, rpc_error(id, code, text), std::move(extra)};
}

// A request refused at its head ends its connection: a client without the token gets one
// answer per connection, and nothing it sends behind the refused request is read.
const std::pair<std::string, std::string> kClose{"Connection", "close"};

ControlAnswer head_refused(unsigned status, std::string_view text) {
  return refuse(status, Json(), -32000, text, {kClose});
}

ControlAnswer token_refusal() {
  return refuse(401, Json(), -32000, "A valid token is needed (Authorization: Bearer \u2026)",
                {{"WWW-Authenticate", "Bearer realm=\"Ombrix Vantrel\""}, kClose});
}

}  // namespace

// No key gives false without taking the lock.
bool end_session(const std::optional<std::string>& key, RunningServer& running) {
  if (!key) return false;
  std::lock_guard lock(running.sessions_mutex);
  return running.sessions.erase(*key) > 0;
}

std::optional<std::string> oldest_session(
    const std::map<std::string, SessionClock::time_point>& sessions) {
  const std::pair<const std::string, SessionClock::time_point>* kept = nullptr;
  // The strict comparison keeps the entry earliest in key order when times tie.
  for (const auto& entry : sessions)
    if (!kept || entry.second < kept->second) kept = &entry;
  if (!kept) return std::nullopt;
  return kept->first;
}

std::string default_client_name(const std::optional<std::string>& value) {
  return value ? *value : std::string("control");
}

std::string sanitize_client_name(std::string_view name) {
  std::string out;
  // The 64-character cut comes before the filter, so a name of 64 accented letters followed by
  // ASCII ones gives "". "my app!" gives "myapp".
  for (char c : first_characters(name, 64)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out.push_back(c);
  }
  return out;
}

std::string sorted_json(const Json& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

HttpHeaders answer_headers(const ControlAnswer& answer) {
  HttpHeaders h = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  // 204 and 202 answers carry no Content-Type.
  if (answer.body) h.emplace_back("Content-Type", "application/json");
  h.insert(h.end(), answer.extra.begin(), answer.extra.end());
  return h;
}

std::optional<ControlAnswer> head_refusal(RunningServer& running, std::string_view target,
                                          const HttpHeaders& headers) {
  const std::string port = std::to_string(running.port);
  // A missing Host becomes "" and is refused. The port must match exactly, so a Host without a
  // port or an "[::1]" host is refused, while "LOCALHOST:" and the port pass.
  const std::string host = platform::ascii_lowercase(header_value(headers, "Host").value_or(""));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return head_refused(403, "Forbidden host");
  // Any Origin header is refused, whatever its value.
  if (header_value(headers, "Origin"))
    return head_refused(403, "Requests from web pages are refused");

  // The query is ignored only for the path test. control_answer refuses queries later, so a client
  // without the token asking with a query gets 401, not 400.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/mcp" && path != "/control") return head_refused(404, "Not found");

  std::string token;
  {
    // The copy is taken under the lock because obx_control_new_token can replace the token
    // concurrently; the comparison runs on the copy.
    std::lock_guard lock(running.token_mutex);
    token = running.token;
  }
  const auto auth = header_value(headers, "Authorization");
  // The scheme must be exactly "Bearer" with one space, so "bearer x" is refused.
  if (!auth || !auth->starts_with("Bearer ") ||
      !token_matches(std::string_view(*auth).substr(7), token)) {
    return token_refusal();
  }
  return std::nullopt;
}

std::function<bool(const platform::HttpHead&)> head_check(
    std::shared_ptr<std::atomic<RunningServer*>> running) {
  return [running = std::move(running)](const platform::HttpHead& head) {
    // A head that comes while the endpoint is being made waits for it, as the handler does:
    // taken as not refused, its body would be charged to the budget.
    running->wait(nullptr, std::memory_order_acquire);
    RunningServer* r = running->load(std::memory_order_acquire);
    // An exception leaves the request unrefused here; control_answer runs head_refusal again on
    // the full request before using it.
    try {
      return head_refusal(*r, head.target, head.headers).has_value();
    } catch (const std::exception&) {
      return false;
    }
  };
}

std::optional<ControlAnswer> control_answer(RunningServer& running, const ControlRequest& request,
                                            const AskPage& ask_page) {
  const Json null_id;

  auto body = request.read_body(kControlBodyLimit);
  // A failed body read gives no answer; handle_control_request then sends nothing.
  if (!body) return std::nullopt;
  // Size is checked before the head, and the connection is closed.
  if (body->over_limit) return refuse(413, null_id, -32000, "Too large", {{"Connection", "close"}});

  if (auto refused = head_refusal(running, request.target, request.headers)) return refused;
  // Refused when its head came, so its body was not kept: only the token can have changed since.
  if (body->discarded) return token_refusal();

  const size_t query = request.target.find('?');
  const bool mcp = std::string_view(request.target).substr(0, query) == "/mcp";

  if (query != std::string::npos) return refuse(400, null_id, -32000, "No query strings");

  // Uppercased, so "post" counts as POST.
  const std::string method = platform::ascii_uppercase(request.method);
  const std::string allow = mcp ? "POST, DELETE" : "POST";
  if (method == "GET") {
    return refuse(405, null_id, -32000, "No event stream here: POST JSON-RPC messages",
                  {{"Allow", allow}});
  }
  // DELETE on "/control" falls through to the "POST only" refusal.
  if (method == "DELETE" && mcp) {
    auto id = header_value(request.headers, "Mcp-Session-Id");
    // "control:" keys belong to "/control" clients and are no MCP session.
    if (id && id->starts_with("control:")) id.reset();
    if (end_session(id, running)) return ControlAnswer{204, std::nullopt, {}};
    return refuse(404, null_id, -32000, "No such session");
  }
  if (method != "POST") return refuse(405, null_id, -32000, "POST only", {{"Allow", allow}});

  if (!content_type_ok(header_value(request.headers, "Content-Type").value_or("")))
    return refuse(415, null_id, -32000, "Content-Type must be application/json");

  // With keep_last, {"id":1,"id":2} has id 2.
  auto parsed = platform::parse_json_strict(
      body->bytes, {.duplicates = platform::keep_last, .max_depth = kControlMaxDepth});
  if (!parsed) return refuse(400, null_id, -32700, "Parse error");
  const Json& message = *parsed;
  if (message.is_array()) return refuse(400, null_id, -32600, "Batches are not supported");
  if (!message.is_object()) return refuse(400, null_id, -32600, "Invalid request");

  const auto id_it = message.find("id");
  const Json id = id_it != message.end() ? *id_it : Json();
  const auto method_it = message.find("method");
  // An "initialize" sent to "/control" is an ordinary message there.
  const bool initialize =
      mcp && method_it != message.end() && method_it->is_string() && *method_it == "initialize";

  std::string key;
  if (initialize) {
    key = new_session_id();
    std::lock_guard lock(running.sessions_mutex);
    // MCP sessions and "control:" keys share one map and one cap. At 32 entries the least recently
    // used one goes, whichever kind it is, before the new key is added.
    if (running.sessions.size() >= kControlSessionCap) {
      if (auto oldest = oldest_session(running.sessions)) running.sessions.erase(*oldest);
    }
    running.sessions[key] = SessionClock::now();
  } else if (mcp) {
    auto sid = header_value(request.headers, "Mcp-Session-Id");
    if (!sid) return refuse(400, id, -32000, "Mcp-Session-Id is required (initialize first)");
    bool live = false;
    // A "control:" key is never live here, so an MCP client cannot take over a "/control" client's
    // key.
    if (!sid->starts_with("control:")) {
      std::lock_guard lock(running.sessions_mutex);
      live = running.sessions.count(*sid) > 0;
    }
    if (!live) return refuse(404, id, -32000, "This session has ended; initialize again");
    key = std::move(*sid);
  } else {
    std::string name = sanitize_client_name(
        default_client_name(header_value(request.headers, "X-Ombrix-Session")));
    // Clients giving the same name share one key.
    if (name.empty()) name = "control";
    key = "control:" + name;
    std::lock_guard lock(running.sessions_mutex);
    // try_emplace keeps an existing entry; its time is refreshed just below.
    running.sessions.try_emplace(key, SessionClock::now());
  }

  {
    std::lock_guard lock(running.sessions_mutex);
    // The key may have been removed since it was chosen, by eviction or a new token. find leaves
    // it out rather than adding it back.
    auto it = running.sessions.find(key);
    if (it != running.sessions.end()) it->second = SessionClock::now();
  }

  // The page is asked with no lock held.
  PageOutcome outcome = ask_page(message, key);
  std::optional<Json> reply;
  // kNull leaves reply empty, so a request gets "No answer" below.
  if (outcome.kind == PageOutcome::Kind::kNoResult) {
    reply = rpc_error(id, -32603, "Internal error");
  } else if (outcome.kind == PageOutcome::Kind::kValue) {
    reply = std::move(outcome.value);
  }

  const auto code = error_code(reply);
  // A failed initialize ends the session it just made. Any other request ends its session,
  // "control:" keys included, only on code -32002.
  if (initialize ? code.has_value() : code == -32002) end_session(key, running);

  HttpHeaders extra;
  // The key is echoed even when the session was just ended.
  if (mcp) extra.emplace_back("Mcp-Session-Id", key);
  // Only a message with both an id and a method gets a 200 reply. A message missing either gets
  // 202, and any reply for it is dropped: {"method":"x"} gets 202.
  if (id_it != message.end() && method_it != message.end()) {
    if (!reply) reply = rpc_error(id, -32603, "No answer");
    return ControlAnswer{200, std::move(reply), std::move(extra)};
  }
  return ControlAnswer{202, std::nullopt, std::move(extra)};
}

void handle_control_request(platform::App& app, std::shared_ptr<RunningServer> running,
                            std::shared_ptr<platform::IncomingRequest> request) {
  try {
    // The body reader refers to the request in this scope; control_answer calls it before
    // returning.
    ControlRequest req{request->method(), request->target(), request->headers(),
                       [&request](size_t limit) { return request->read_body(limit); }};
    auto answer =
        control_answer(*running, req, [&app](const Json& message, const std::string& key) {
          return ask_page(app, message, key);
        });
    if (answer) {
      std::optional<std::string> body;
      if (answer->body) body = sorted_json(*answer->body);
      (void)platform::http_respond(*request, answer->status, answer_headers(*answer),
                                   std::move(body));
    }
  } catch (const std::exception& e) {
    // Nothing may leave a request's thread; the request gets the server's default answer.
    std::fprintf(stderr, "control request failed: %s\n", e.what());
  }
  // The request goes before this thread's share of the endpoint. When that share is the last, its
  // deleter, release_endpoint, deletes the endpoint on a thread of its own.
  request.reset();
  running.reset();
}

}  // namespace obx

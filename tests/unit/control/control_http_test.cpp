/*
 * Tests control_answer, which turns one HTTP request to the control server into an answer or into
 * nothing. It is driven through a Fixture whose page callback records each message and session key
 * it receives and returns a preset PageOutcome. The cases fix which refusal each bad request gets,
 * that a refused request never reaches the page, and the extra headers each refusal carries. They
 * also fix MCP and /control session bookkeeping in RunningServer::sessions and how the page's
 * outcome becomes the HTTP status and body. head_check and head_refusal judge a request head
 * before its body is read, and smaller tests cover let_go_elsewhere, answer_headers, sorted_json,
 * sanitize_client_name and oldest_session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <string>
#include <thread>
#include <vector>

#include "control/control_http.h"
#include "control/control_state.h"
#include "platform/base/json.h"

namespace obx {
namespace {

using platform::HttpBody;
using platform::HttpHeaders;
using platform::Json;

// The port the fixture's server is made with. good_headers puts the same number in its Host value,
// and the host-without-port case is expected to be refused.
constexpr uint16_t kPort = 47615;
// The token the fixture's server holds. The 401 cases change its scheme word, its length or its
// final byte.
const std::string kToken(43, 'T');

// Holds one RunningServer made with nullptr, kToken and kPort, plus a record of every message and
// session key the page was asked with. outcome is what the page returns, and by default it is a
// JSON-RPC success result.
struct Fixture {
  RunningServer running{nullptr, kToken, kPort};
  std::vector<std::pair<Json, std::string>> asked;  // what reached the page
  PageOutcome outcome = PageOutcome::of(Json::parse(R"({"id":1,"jsonrpc":"2.0","result":{}})"));

  std::optional<ControlAnswer> send(ControlRequest req) {
    return control_answer(running, req, [this](const Json& m, const std::string& key) {
      asked.emplace_back(m, key);
      return outcome;
    });
  }
};

// Headers that pass every head check. Host is at index 0, Authorization at 1 and Content-Type at
// 2, and the cases below edit entries by those indexes, so this order must stay.
HttpHeaders good_headers(std::string content_type = "application/json") {
  return {{"Host", "127.0.0.1:47615"},
          {"Authorization", "Bearer " + kToken},
          {"Content-Type", std::move(content_type)}};
}

// The body reader mimics a length-limited read. A body longer than limit is cut to limit bytes and
// flagged as over the limit, and any other body is returned whole and unflagged.
ControlRequest post(std::string target, std::string body, HttpHeaders headers = good_headers()) {
  return ControlRequest{"POST", std::move(target), std::move(headers),
                        [body = std::move(body)](size_t limit) -> platform::Result<HttpBody> {
                          if (body.size() > limit) return HttpBody{body.substr(0, limit), true};
                          return HttpBody{body, false};
                        }};
}

// Reads error.message, or gives a placeholder when there is no body so that the comparison fails
// readably.
std::string error_text(const ControlAnswer& a) {
  return a.body ? (*a.body)["error"]["message"].get<std::string>() : std::string("<no body>");
}

TEST(ControlAnswer, RefusalsInTheirOrder) {
  // One byte over kControlBodyLimit, so the reader flags it as too large.
  const std::string too_large(kControlBodyLimit + 1, ' ');
  struct Case {
    const char* name;
    ControlRequest request;
    unsigned status;
    int64_t code;
    std::string text;
  };
  HttpHeaders no_host = good_headers();
  // Removes the Host entry at index 0.
  no_host.erase(no_host.begin());
  HttpHeaders upper_host = good_headers();
  upper_host[0].second = "LOCALHOST:47615";
  HttpHeaders host_no_port = good_headers();
  host_no_port[0].second = "127.0.0.1";
  HttpHeaders host_v6 = good_headers();
  host_v6[0].second = "[::1]:47615";
  HttpHeaders origin_null = good_headers();
  origin_null.emplace_back("Origin", "null");
  HttpHeaders lower_scheme = good_headers();
  lower_scheme[1].second = "bearer " + kToken;
  HttpHeaders trailing_blank = good_headers();
  trailing_blank[1].second += " ";
  HttpHeaders short_token = good_headers();
  short_token[1].second.pop_back();
  HttpHeaders wrong_last = good_headers();
  // Same length as the token, differing only in its final byte.
  wrong_last[1].second.back() = 'X';
  HttpHeaders two_auth = good_headers();
  // The first Authorization counts, even when a later one is right.
  two_auth.insert(two_auth.begin() + 1, {"authorization", "Bearer nope"});
  // Has no Host and no Authorization and a text/plain type, so it fails several checks at once;
  // the case expects the size refusal to win over all of them.
  HttpHeaders bad_token_413 = {{"Content-Type", "text/plain"}};
  const Case cases[] = {
      {"413 beats a missing token and host", post("/nowhere", too_large, bad_token_413), 413,
       -32000, "Too large"},
      {"no host (HTTP/1.0)", post("/mcp", "{}", no_host), 403, -32000, "Forbidden host"},
      {"host without port", post("/mcp", "{}", host_no_port), 403, -32000, "Forbidden host"},
      {"IPv6 loopback", post("/mcp", "{}", host_v6), 403, -32000, "Forbidden host"},
      {"Origin null", post("/mcp", "{}", origin_null), 403, -32000,
       "Requests from web pages are refused"},
      {"trailing slash", post("/mcp/", "{}"), 404, -32000, "Not found"},
      {"upper case path", post("/MCP", "{}"), 404, -32000, "Not found"},
      {"encoded slash", post("/mcp%2F", "{}"), 404, -32000, "Not found"},
      {"dot segment", post("/x/../mcp", "{}"), 404, -32000, "Not found"},
      {"absolute form", post("http://127.0.0.1:47615/mcp", "{}"), 404, -32000, "Not found"},
      {"scheme word lower case", post("/mcp", "{}", lower_scheme), 401, -32000, ""},
      {"blank after token", post("/mcp", "{}", trailing_blank), 401, -32000, ""},
      {"shortened token", post("/mcp", "{}", short_token), 401, -32000, ""},
      {"last byte differs", post("/mcp", "{}", wrong_last), 401, -32000, ""},
      {"first of two headers", post("/mcp", "{}", two_auth), 401, -32000, ""},
      {"bare question mark", post("/mcp?", "{}"), 400, -32000, "No query strings"},
      {"query on control", post("/control?a=1", "{}"), 400, -32000, "No query strings"},
      {"json-seq", post("/control", "{}", good_headers("application/json-seq")), 415, -32000,
       "Content-Type must be application/json"},
      {"jsonx", post("/control", "{}", good_headers("application/jsonx")), 415, -32000,
       "Content-Type must be application/json"},
      {"empty array", post("/control", "[]"), 400, -32600, "Batches are not supported"},
      {"a string", post("/control", "\"x\""), 400, -32600, "Invalid request"},
      {"a number", post("/control", "1"), 400, -32600, "Invalid request"},
      {"null", post("/control", "null"), 400, -32600, "Invalid request"},
      {"lone brace", post("/control", "{"), 400, -32700, "Parse error"},
      {"trailing text", post("/control", "{} x"), 400, -32700, "Parse error"},
      {"byte-order mark", post("/control", "\xEF\xBB\xBF{}"), 400, -32700, "Parse error"},
      {"invalid UTF-8", post("/control", "{\"a\":\"\xC3\"}"), 400, -32700, "Parse error"},
      {"lone surrogate", post("/control", R"({"a":"\ud800"})"), 400, -32700, "Parse error"},
      {"nested 513 deep", post("/control", std::string(513, '[') + std::string(513, ']')), 400,
       -32700, "Parse error"},
  };
  // The 401 cases leave their text empty and are compared against this fixed message instead.
  const std::string auth_text = "A valid token is needed (Authorization: Bearer \xE2\x80\xA6)";
  // A fresh Fixture for each case, so sessions and asked never carry over from one case to the
  // next.
  for (const auto& c : cases) {
    Fixture f;
    auto a = f.send(c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    ASSERT_TRUE(a->body) << c.name;
    EXPECT_EQ((*a->body)["error"]["code"], c.code) << c.name;
    EXPECT_EQ(error_text(*a), c.text.empty() ? auth_text : c.text) << c.name;
    EXPECT_TRUE((*a->body)["id"].is_null()) << c.name;
    EXPECT_TRUE(f.asked.empty()) << c.name << ": nothing reaches the page";
    // Refused at its head (host, origin, path, token) or too large: the connection ends.
    if (c.status == 413 || c.status == 403 || c.status == 404) {
      EXPECT_EQ(a->extra, (HttpHeaders{{"Connection", "close"}})) << c.name;
    } else if (c.status == 401) {
      // A 401 also names the Bearer scheme in WWW-Authenticate, ahead of Connection: close. Both
      // the order and the exact values are compared.
      EXPECT_EQ(a->extra, (HttpHeaders{{"WWW-Authenticate", "Bearer realm=\"Ombrix Vantrel\""},
                                       {"Connection", "close"}}))
          << c.name;
    } else {
      // The 400 and 415 refusals carry no extra headers, so no Connection: close either.
      EXPECT_TRUE(a->extra.empty()) << c.name;
    }
  }
}

// The server asks the head check when a head arrives and throws the body of a refused request
// away; the handler's answer to it is the one that it gives with the body kept.
TEST(ControlAnswer, TheHeadCheckAgreesWithTheAnswer) {
  struct Case {
    const char* name;
    std::string target;
    HttpHeaders headers;
    unsigned refused;  // 0: may use the endpoint
  };
  HttpHeaders no_host = good_headers();
  no_host.erase(no_host.begin());
  HttpHeaders origin = good_headers();
  origin.emplace_back("Origin", "http://example.com");
  HttpHeaders no_token = good_headers();
  // Removes Authorization, which sits at index 1.
  no_token.erase(no_token.begin() + 1);
  HttpHeaders bad_type = good_headers("text/plain");
  const Case cases[] = {
      {"good", "/control", good_headers(), 0},
      {"no host", "/control", no_host, 403},
      {"an origin", "/mcp", origin, 403},
      {"another path", "/other", good_headers(), 404},
      {"no token", "/mcp", no_token, 401},
      {"no token, another path", "/other", no_token, 404},
      // Later steps are the handler's alone.
      {"a query", "/mcp?x", good_headers(), 0},
      {"another type", "/control", bad_type, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    // head_check reads the server through a shared atomic pointer. It is stored before check runs,
    // because a check that sees a null pointer waits (see TheHeadCheckWaitsForTheEndpoint).
    auto endpoint = std::make_shared<std::atomic<RunningServer*>>(nullptr);
    const auto check = head_check(endpoint);
    const std::string method = "POST";
    const platform::HttpHead head{method, c.target, c.headers};
    endpoint->store(&f.running);
    // check returns true when the head is refused. head_refusal gives the refusal itself, and its
    // status of 0 here stands for none.
    EXPECT_EQ(check(head), c.refused != 0) << c.name;
    auto refusal = head_refusal(f.running, c.target, c.headers);
    EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << c.name;
    if (!c.refused) continue;
    // Kept or thrown away, the body gives the same answer.
    auto kept = f.send(post(c.target, "{}", c.headers));
    // This reader reports an empty body that was thrown away, with the third field true.
    ControlRequest thrown{"POST", c.target, c.headers, [](size_t) -> platform::Result<HttpBody> {
                            return HttpBody{"", false, true};
                          }};
    auto discarded = f.send(thrown);
    ASSERT_TRUE(kept && discarded) << c.name;
    EXPECT_EQ(discarded->status, kept->status) << c.name;
    EXPECT_EQ(discarded->body, kept->body) << c.name;
    EXPECT_EQ(discarded->extra, kept->extra) << c.name;
    // The body control_answer sends for the discarded request equals the one head_refusal built.
    EXPECT_EQ(*discarded->body, refusal->body) << c.name;
    // Over the limit, thrown away or not: 413 first.
    ControlRequest over{"POST", c.target, c.headers, [](size_t) -> platform::Result<HttpBody> {
                          return HttpBody{"", true, true};
                        }};
    auto big = f.send(over);
    ASSERT_TRUE(big) << c.name;
    EXPECT_EQ(big->status, 413u) << c.name;
    // Across all three sends, the page was never asked.
    EXPECT_TRUE(f.asked.empty()) << c.name;
  }
}

// A body thrown away at its head never reaches the page, even when the token that its head
// lacked is set in between: the request is refused as it was when it came.
TEST(ControlAnswer, AThrownAwayBodyIsRefusedWhateverTheTokenBecame) {
  Fixture f;
  HttpHeaders headers = good_headers();
  // The request carries an all-N token while the server still holds kToken, so its head would be
  // refused.
  headers[1].second = "Bearer " + std::string(43, 'N');
  ControlRequest thrown{"POST", "/control", headers, [](size_t) -> platform::Result<HttpBody> {
                          return HttpBody{"", false, true};
                        }};
  // The server's token is changed to match before the discarded request is answered. The answer is
  // still the 401 with the Bearer challenge.
  f.running.token = std::string(43, 'N');
  auto a = f.send(thrown);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401u);
  EXPECT_EQ(a->extra, (HttpHeaders{{"WWW-Authenticate", "Bearer realm=\"Ombrix Vantrel\""},
                                   {"Connection", "close"}}));
  EXPECT_TRUE(f.asked.empty());
}

// A head that comes while the endpoint is being made waits for it: taken as not refused, a
// body without the token would be charged to the bodies' budget.
TEST(ControlAnswer, TheHeadCheckWaitsForTheEndpoint) {
  Fixture f;
  HttpHeaders no_token = good_headers();
  no_token.erase(no_token.begin() + 1);
  auto endpoint = std::make_shared<std::atomic<RunningServer*>>(nullptr);
  const auto check = head_check(endpoint);
  const std::string method = "POST", target = "/mcp";
  // Runs check on another thread with a head that lacks the token, while the endpoint pointer is
  // still null.
  auto checked = std::async(std::launch::async, [&] {
    return check(platform::HttpHead{method, target, no_token});
  });
  // Still waiting a moment later (a check that did not wait would have answered by now).
  EXPECT_EQ(checked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The release store and notify_all wake the waiting check, which then sees the server and
  // refuses the missing token.
  endpoint->store(&f.running, std::memory_order_release);
  endpoint->notify_all();
  EXPECT_TRUE(checked.get()) << "refused once the endpoint is there";
}

// A stopped endpoint's share goes on a thread of its own; with none to be had, it is kept, not
// let go on the caller's thread, where the endpoint's end could wait for its last answers.
TEST(ControlStop, TheLastShareGoesOnAThreadOfItsOwnOrIsKept) {
  struct Case {
    const char* name;
    bool thread_starts;
  };
  for (const Case c : {Case{"a thread starts", true}, Case{"no thread starts", false}}) {
    auto running = std::make_shared<RunningServer>(nullptr, kToken, kPort);
    // The weak_ptr shows whether the last owner was released, without keeping the server alive
    // itself.
    std::weak_ptr<RunningServer> seen = running;
    std::thread started;
    // let_go_elsewhere gets the only owner and a thread starter, which either runs fn on a new
    // thread or fails.
    let_go_elsewhere(std::move(running), [&](std::function<void()> fn) -> platform::Result<void> {
      // The starter fails here, and the test expects the share to stay alive instead of being
      // released on this thread.
      if (!c.thread_starts) return platform::fail("no thread");
      started = std::thread(std::move(fn));
      return {};
    });
    if (c.thread_starts) {
      // Joining makes sure fn has finished before expiry is checked.
      started.join();
      EXPECT_TRUE(seen.expired()) << c.name << ": let go on its own thread";
    } else {
      EXPECT_FALSE(seen.expired()) << c.name << ": kept";
    }
  }
}

TEST(ControlAnswer, AcceptedShapes) {
  struct Case {
    const char* name;
    ControlRequest request;
  };
  // A mixed-case type with a charset parameter, sent together with an upper-case LOCALHOST host,
  // is expected to be accepted.
  HttpHeaders upper_host = good_headers("Application/JSON; charset=utf-8");
  upper_host[0].second = "LOCALHOST:47615";
  // The nesting case counts the outer object as one level: the object plus 511 arrays is 512, one
  // fewer than the 513 refused in RefusalsInTheirOrder. The last case shows that a blank before
  // the ';' of a parameter is tolerated.
  const Case cases[] = {
      {"upper-case localhost, mixed-case type with a parameter",
       post("/control", R"({"id":1,"method":"x"})", upper_host)},
      {"body of exactly the limit",
       post("/control", "{\"id\":1,\"method\":\"x\"}" + std::string(kControlBodyLimit - 22, ' '))},
      {"nested 512 deep", post("/control", R"({"id":1,"method":"x","p":)" + std::string(511, '[') +
                                               std::string(511, ']') + "}")},
      {"a blank after the type",
       post("/control", R"({"id":1,"method":"x"})", good_headers("application/json ; x"))},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto a = f.send(c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 200u) << c.name << ": " << (a->body ? a->body->dump() : "");
    // Each accepted shape reaches the page exactly once.
    EXPECT_EQ(f.asked.size(), 1u) << c.name;
  }
}

// When reading the body fails, control_answer gives no answer at all, an empty optional, instead
// of an error response.
TEST(ControlAnswer, UnreadableBodyGetsNoAnswer) {
  Fixture f;
  ControlRequest r = post("/control", "{}");
  r.read_body = [](size_t) -> platform::Result<HttpBody> { return platform::fail("gone"); };
  EXPECT_FALSE(f.send(r));
}

TEST(ControlAnswer, MethodsAndAllow) {
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    std::string text;
    std::string allow;
  };
  // A lower-case get is answered like GET. Allow lists DELETE only on /mcp. DELETE on /mcp without
  // a session header is a 404 with no Allow header.
  const Case cases[] = {
      {"GET", "/mcp", 405, "No event stream here: POST JSON-RPC messages", "POST, DELETE"},
      {"get", "/control", 405, "No event stream here: POST JSON-RPC messages", "POST"},
      {"DELETE", "/control", 405, "POST only", "POST"},
      {"PUT", "/mcp", 405, "POST only", "POST, DELETE"},
      {"DELETE", "/mcp", 404, "No such session", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty body is enough here, since these answers depend on the method and path alone.
    ControlRequest r = post(c.path, "");
    r.method = c.method;
    auto a = f.send(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.method << c.path;
    EXPECT_EQ(error_text(*a), c.text) << c.method << c.path;
    if (c.allow.empty()) {
      EXPECT_TRUE(a->extra.empty());
    } else {
      EXPECT_EQ(a->extra, (HttpHeaders{{"Allow", c.allow}})) << c.method << c.path;
    }
  }
}

// Runs "initialize" on /mcp and gives the new session id.
std::string initialize(Fixture& f) {
  auto a = f.send(post("/mcp", R"({"id":0,"jsonrpc":"2.0","method":"initialize"})"));
  EXPECT_TRUE(a && a->status == 200);
  EXPECT_EQ(a->extra.size(), 1u);
  return a->extra.at(0).second;
}

HttpHeaders with(HttpHeaders h, std::string name, std::string value) {
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

TEST(ControlSessions, McpSessionLifecycle) {
  Fixture f;
  const std::string sid = initialize(f);
  // New session ids are 32 characters long.
  EXPECT_EQ(sid.size(), 32u);
  // The page was asked with the new session id as its key.
  EXPECT_EQ(f.asked.back().second, sid);

  auto next = post("/mcp", R"({"id":2,"method":"tools/list"})",
                   with(good_headers(), "Mcp-Session-Id", sid));
  auto a = f.send(next);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->extra, (HttpHeaders{{"Mcp-Session-Id", sid}}));

  // A /mcp request without the session header gets a 400 that still echoes the request's id, 3.
  auto missing = f.send(post("/mcp", R"({"id":3,"method":"x"})"));
  EXPECT_EQ(missing->status, 400u);
  EXPECT_EQ(error_text(*missing), "Mcp-Session-Id is required (initialize first)");
  EXPECT_EQ((*missing->body)["id"], 3);

  ControlRequest del = post("/mcp", "", with(good_headers(), "Mcp-Session-Id", sid));
  del.method = "DELETE";
  auto gone = f.send(del);
  // A successful DELETE is a 204 with no body and no extra headers.
  EXPECT_EQ(gone->status, 204u);
  EXPECT_FALSE(gone->body);
  EXPECT_TRUE(gone->extra.empty());
  // Deleting the same session again finds nothing, so it gets a 404.
  EXPECT_EQ(f.send(del)->status, 404u);

  // Resending the earlier request with the deleted id gets a 404 with the ended-session text and
  // its own id, 2.
  auto ended = f.send(next);
  EXPECT_EQ(ended->status, 404u);
  EXPECT_EQ(error_text(*ended), "This session has ended; initialize again");
  EXPECT_EQ((*ended->body)["id"], 2);
}

TEST(ControlSessions, ControlKeysAreNoMcpSessions) {
  Fixture f;
  // A /control request without a session header is stored under the key control:control.
  ASSERT_EQ(f.send(post("/control", R"({"id":1,"method":"x"})"))->status, 200u);
  ASSERT_EQ(f.running.sessions.count("control:control"), 1u);

  // That key, sent as an MCP session id, is answered as an ended session and does not reach the
  // /control session.
  auto as_mcp = f.send(post("/mcp", R"({"id":2,"method":"x"})",
                            with(good_headers(), "Mcp-Session-Id", "control:control")));
  EXPECT_EQ(as_mcp->status, 404u);
  EXPECT_EQ(error_text(*as_mcp), "This session has ended; initialize again");

  ControlRequest del = post("/mcp", "", with(good_headers(), "Mcp-Session-Id", "control:control"));
  del.method = "DELETE";
  EXPECT_EQ(f.send(del)->status, 404u);
  EXPECT_EQ(f.running.sessions.count("control:control"), 1u) << "the /control session lives on";
}

TEST(ControlSessions, InitializeAtTheCapEvictsExactlyTheStrictlyOldest) {
  Fixture f;
  const auto t0 = SessionClock::now();
  // 31 sessions that are ten seconds newer than t0.
  for (int i = 0; i < 31; ++i)
    f.running.sessions["s" + std::to_string(100 + i)] = t0 + std::chrono::seconds(10);
  // Two equally old entries: the first in the table's order goes.
  f.running.sessions["s050"] = t0;
  f.running.sessions["s060"] = t0;
  // 31 + 2 = 33 entries before initialize.
  ASSERT_EQ(f.running.sessions.size(), 33u);
  const std::string sid = initialize(f);
  // Still 33 afterwards, so making the new session removed exactly one old entry.
  EXPECT_EQ(f.running.sessions.size(), 33u);
  // Of the two entries tied at t0, only s050 goes.
  EXPECT_EQ(f.running.sessions.count("s050"), 0u);
  EXPECT_EQ(f.running.sessions.count("s060"), 1u);
  EXPECT_EQ(f.running.sessions.count(sid), 1u);
}

TEST(ControlSessions, ControlKeysAreMadeOutsideTheCap) {
  Fixture f;
  // Fills the table with 32 entries.
  for (int i = 0; i < 32; ++i) f.running.sessions["s" + std::to_string(i)] = SessionClock::now();
  f.send(post("/control", R"({"id":1,"method":"x"})",
              with(good_headers(), "X-Ombrix-Session", "tool")));
  // 33 entries: the control session is added without any entry being evicted.
  EXPECT_EQ(f.running.sessions.size(), 33u);
  EXPECT_EQ(f.running.sessions.count("control:tool"), 1u);
}

TEST(ControlSessions, AnswerDecidesTheSessionsEnd) {
  struct Case {
    const char* name;
    bool initialize;
    const char* reply;
    bool ends;
  };
  // Only an integer code counts. An initialize answered with error code 1 ends the new MCP
  // session, and -32002 ends a control session. A fractional code, a code given as text, -32002.0,
  // other codes, or an error that is not an object all keep the session.
  const Case cases[] = {
      {"initialize error ends it", true, R"({"error":{"code":1,"message":"no"},"id":0})", true},
      {"initialize success keeps it", true, R"({"id":0,"result":{}})", false},
      {"initialize error with a fractional code", true, R"({"error":{"code":1.5},"id":0})", false},
      {"initialize error code as text", true, R"({"error":{"code":"1"},"id":0})", false},
      {"-32002 ends a control session", false, R"({"error":{"code":-32002},"id":1})", true},
      {"-32002.0 is no integer", false, R"({"error":{"code":-32002.0},"id":1})", false},
      {"other codes keep a control session", false, R"({"error":{"code":-32601},"id":1})", false},
      {"error not an object", false, R"({"error":-32002,"id":1})", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.outcome = PageOutcome::of(Json::parse(c.reply));
    std::string key;
    std::optional<ControlAnswer> a;
    if (c.initialize) {
      a = f.send(post("/mcp", R"({"id":0,"method":"initialize"})"));
      // The session key is read from the answer's only extra header.
      key = a->extra.at(0).second;
    } else {
      a = f.send(post("/control", R"({"id":1,"method":"x"})"));
      key = "control:control";
    }
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 200u) << c.name;
    // Whatever happens to the session, the page's reply is sent on unchanged.
    EXPECT_EQ(*a->body, Json::parse(c.reply)) << c.name << ": the reply is unchanged";
    EXPECT_EQ(f.running.sessions.count(key), c.ends ? 0u : 1u) << c.name;
  }
}

TEST(ControlSessions, ASessionRemovedWhileWaitingIsNotMadeAgain) {
  Fixture f;
  const std::string sid = initialize(f);
  auto r = post("/mcp", R"({"id":2,"method":"x"})", with(good_headers(), "Mcp-Session-Id", sid));
  // The page callback ends the session in the middle of the request. The answer still arrives, but
  // the session must not be made again afterwards.
  auto a = control_answer(f.running, r, [&](const Json&, const std::string& key) {
    end_session(key, f.running);  // a DELETE or drop while the page works
    return PageOutcome::of(Json::parse(R"({"id":2,"result":1})"));
  });
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(f.running.sessions.count(sid), 0u);
}

TEST(ControlAnswer, PageOutcomes) {
  struct Case {
    const char* name;
    const char* message;
    PageOutcome outcome;
    unsigned status;
    std::optional<Json> body;
  };
  // none becomes -32603 Internal error and null becomes -32603 No answer, both echoing the request
  // id. A message without an id, or one that carries a result instead of a method, is answered 202
  // with no body, whatever the page returned.
  const Case cases[] = {
      {"no result", R"({"id":7,"method":"x"})", PageOutcome::none(), 200,
       rpc_error(7, -32603, "Internal error")},
      {"page answered null", R"({"id":"a","method":"x"})", PageOutcome::null(), 200,
       rpc_error("a", -32603, "No answer")},
      {"page's answer as it is", R"({"id":7,"method":"x"})", PageOutcome::of(Json::parse("[1]")),
       200, Json::parse("[1]")},
      {"id and method both null", R"({"id":null,"method":null})", PageOutcome::null(), 200,
       rpc_error(nullptr, -32603, "No answer")},
      {"notification", R"({"method":"notifications/initialized"})", PageOutcome::null(), 202,
       std::nullopt},
      {"notification the page never answered", R"({"method":"n"})", PageOutcome::none(), 202,
       std::nullopt},
      {"a client's response", R"({"id":4,"result":{}})", PageOutcome::of(Json(1)), 202,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.outcome = c.outcome;
    auto a = f.send(post("/control", c.message));
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, c.body) << c.name;
    // Even the 202 cases ask the page before answering.
    EXPECT_EQ(f.asked.size(), 1u) << c.name << ": the page was asked first";
  }
}

TEST(ControlAnswer, RepeatedKeysKeepTheLastValue) {
  Fixture f;
  f.send(post("/control", R"({"id":1,"method":"a","method":"b"})"));
  ASSERT_EQ(f.asked.size(), 1u);
  // The message passed to the page keeps the last of the duplicate method keys, which is b.
  EXPECT_EQ(f.asked[0].first["method"], "b");
}

TEST(AnswerHeaders, FixedOrderThenExtras) {
  ControlAnswer with_body{200, Json::object(), {{"Mcp-Session-Id", "abc"}}};
  // Three fixed headers come first in this order, then the answer's extras. Content-Type appears
  // only when there is a body.
  EXPECT_EQ(answer_headers(with_body), (HttpHeaders{{"Cache-Control", "no-store"},
                                                    {"X-Content-Type-Options", "nosniff"},
                                                    {"Content-Type", "application/json"},
                                                    {"Mcp-Session-Id", "abc"}}));
  ControlAnswer none{202, std::nullopt, {}};
  EXPECT_EQ(answer_headers(none),
            (HttpHeaders{{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}));
}

TEST(SortedJson, MembersInAscendingOrderAtEveryDepth) {
  Json v = Json::parse(R"({"b":[{"z":1,"a":2}],"a":"\u00e9","B":null})");
  EXPECT_EQ(sorted_json(v), "{\"B\":null,\"a\":\"\xC3\xA9\",\"b\":[{\"a\":2,\"z\":1}]}");
  // rpc_error comes out with members error, id and jsonrpc, and code before message.
  EXPECT_EQ(sorted_json(rpc_error(1, -32000, "x")),
            R"({"error":{"code":-32000,"message":"x"},"id":1,"jsonrpc":"2.0"})");
}

TEST(SanitizeClientName, KeepsSixtyFourCharactersThenFilters) {
  struct Case {
    std::string in, out;
  };
  const std::string sixty_four_e(64, 'e');
  // The cases keep ASCII letters, digits, '-' and '_' and drop everything else.
  const Case cases[] = {
      {"my-tool_2", "my-tool_2"},
      {"Zo\xC3\xAB's tool!", "Zostool"},
      {"...!!", ""},
      {"", ""},
      // 63 accented letters and then ASCII: the count is in characters, so only one 'x' stays.
      {std::string() +
           [] {
             // Builds 63 two-byte characters, which use up 63 of the 64 characters kept before
             // filtering.
             std::string s;
             for (int i = 0; i < 63; ++i) s += "\xC3\xA9";
             return s;
           }() +
           "xyz",
       "x"},
      {sixty_four_e + "tail", sixty_four_e},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_client_name(c.in), c.out) << c.in;
}

TEST(ControlSessions, ClientNamesGiveTheirKeys) {
  struct Case {
    std::optional<std::string> header;
    std::string key;
  };
  // A missing, empty or fully filtered name falls back to control:control. Otherwise the sanitized
  // name follows control:.
  const Case cases[] = {
      {std::nullopt, "control:control"},
      {"", "control:control"},
      {"?!", "control:control"},
      {"r\xC3\xA9sum\xC3\xA9 tool", "control:rsumtool"},
  };
  for (const auto& c : cases) {
    Fixture f;
    HttpHeaders h = good_headers();
    if (c.header) h.emplace_back("X-Ombrix-Session", *c.header);
    f.send(post("/control", R"({"id":1,"method":"x"})", h));
    ASSERT_EQ(f.asked.size(), 1u);
    EXPECT_EQ(f.asked[0].second, c.key);
  }
}

TEST(OldestSession, EmptyTableHasNone) {
  // With an empty table, oldest_session returns an empty result.
  EXPECT_FALSE(oldest_session({}));
}

}  // namespace
}  // namespace obx

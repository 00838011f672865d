/*
 * Checks how forward_to_page carries a control message to the hub page and back. It registers a
 * waiting entry in `Control::pending` under a fresh request id, hands a hook script that carries
 * that id to a `HubLink`, and then waits. The wait ends on a reply from `obx_control_reply`, on
 * the link's "lost" callback, or when the wait times out. The `Page` helper answers from its own
 * threads, as a real page would. After every outcome the checks expect `pending` to be empty
 * again. Further checks cover the hub-only rule for replies, the exact hook script text, the order
 * of checks in `hub_only`, and the shapes of new tokens and session ids.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "control/control_state.h"
#include "control/forward.h"
#include "platform/base/json.h"

namespace obx {
namespace {

using namespace std::chrono_literals;
using platform::Json;

// Its id of 5 is what the no-listener error answer has to echo back.
const Json kMessage = Json::parse(R"({"id":5,"jsonrpc":"2.0","method":"ping"})");

// The request id a hook script carries.
uint64_t script_id(const std::string& script) {
  std::smatch m;
  // Captures the decimal id that is the first argument to `__obxDesktopControl(` in the script.
  EXPECT_TRUE(std::regex_search(script, m, std::regex(R"(__obxDesktopControl\((\d+),)")));
  return std::stoull(m[1]);
}

// Answers each handed-over script on another thread, as the page would through its reply.
struct Page {
  Control& control;
  std::function<void(uint64_t id)> on_script;
  std::vector<std::thread> threads;
  // The link ignores the lost callback and returns true, which means the script was taken. It then
  // checks that forward_to_page inserted the pending entry before handing the script over. In the
  // other order, a fast reply could arrive before its entry exists and be dropped.
  HubLink link() {
    return [this](const std::string& script, std::function<void()>) {
      uint64_t id = script_id(script);
      // The entry is in before the script is handed over.
      {
        std::lock_guard lock(control.pending_mutex);
        EXPECT_EQ(control.pending.count(id), 1u);
      }
      // Replying from another thread lets forward_to_page be blocked in its wait when the reply
      // comes, as it is with a real page.
      threads.emplace_back([this, id] { on_script(id); });
      return true;
    };
  }
  // Threads are joined only here, so each case scopes its `Page` in a block and checks `pending`
  // after the block closes.
  ~Page() {
    for (auto& t : threads) t.join();
  }
};

// Takes `pending_mutex` because reply threads may still be touching `pending`.
bool pending_empty(Control& c) {
  std::lock_guard lock(c.pending_mutex);
  return c.pending.empty();
}

TEST(ForwardToPage, EveryWayOutLeavesNothingPending) {
  Control control;
  // No hub window.
  auto none = forward_to_page(
      control, [](const std::string&, std::function<void()>) { return false; }, kMessage, "k");
  // A link that returns false means no script was taken, so the forward gives up at once with no
  // result.
  EXPECT_EQ(none.kind, PageOutcome::Kind::kNoResult);
  EXPECT_TRUE(pending_empty(control));

  {
    Page page{control, [&](uint64_t id) {
                (void)obx_control_reply("main", control, id, Json::parse(R"({"id":5,"result":1})"),
                                        std::nullopt);
              }};
    auto answered = forward_to_page(control, page.link(), kMessage, "k");
    ASSERT_EQ(answered.kind, PageOutcome::Kind::kValue);
    EXPECT_EQ(answered.value["result"], 1);
  }
  EXPECT_TRUE(pending_empty(control));

  {
    Page page{control,
              [&](uint64_t id) { (void)obx_control_reply("main", control, id, Json(), false); }};
    EXPECT_EQ(forward_to_page(control, page.link(), kMessage, "k").kind, PageOutcome::Kind::kNull);
  }
  EXPECT_TRUE(pending_empty(control));

  // The page never answers: the wait runs out; a late answer then finds nothing.
  uint64_t late_id = 0;
  auto timed_out = forward_to_page(
      control,
      [&](const std::string& s, std::function<void()>) {
        late_id = script_id(s);
        return true;
      },
      kMessage, "k", 50ms);
  EXPECT_EQ(timed_out.kind, PageOutcome::Kind::kNoResult);
  EXPECT_TRUE(pending_empty(control));
  // A reply for an id that is no longer pending still succeeds with a null value, and delivers to
  // nothing.
  EXPECT_TRUE(obx_control_reply("main", control, late_id, Json(1), std::nullopt)->is_null());
  EXPECT_TRUE(pending_empty(control));
}

// The hub window can go between being found and taking the script: the platform says so later,
// and the forward ends then, not at the end of the wait.
TEST(ForwardToPage, AHubGoneBeforeTakingTheScriptEndsTheWaitAtOnce) {
  Control control;
  std::thread platform;
  // Runs on its own thread so that a forward which wrongly waits the full 120s is caught by the
  // 10s bound below, instead of hanging the test.
  auto out = std::async(std::launch::async, [&] {
    return forward_to_page(
        control,
        [&](const std::string&, std::function<void()> lost) {
          // The lost callback fires from a different thread after the link has already returned
          // true, as a platform report would. The thread is joined only after the forward has
          // ended.
          platform = std::thread([lost = std::move(lost)] { lost(); });
          return true;
        },
        kMessage, "k", 120s);
  });
  ASSERT_EQ(out.wait_for(10s), std::future_status::ready) << "the forward waits on";
  EXPECT_EQ(out.get().kind, PageOutcome::Kind::kNoResult);
  platform.join();
  EXPECT_TRUE(pending_empty(control));
}

// A reply flagged as missing makes the forward build its own JSON-RPC internal error (-32603),
// carrying id 5 and "jsonrpc" from kMessage.
TEST(ForwardToPage, NoListenerAnswersWithTheMessagesId) {
  Control control;
  Page page{control,
            [&](uint64_t id) { (void)obx_control_reply("main", control, id, Json(), true); }};
  auto out = forward_to_page(control, page.link(), kMessage, "k");
  ASSERT_EQ(out.kind, PageOutcome::Kind::kValue);
  EXPECT_EQ(
      out.value,
      Json::parse(
          R"({"error":{"code":-32603,"message":"Vantrel's hub is not listening"},"id":5,"jsonrpc":"2.0"})"));
}

TEST(ForwardToPage, ADeepOrUnreadableAnswerCountsAsNone) {
  Json deep = Json::array();
  Json* at = &deep;
  // Pushes kControlMaxDepth more arrays under `deep`, so `deep` nests kControlMaxDepth + 1 levels
  // and `deep[0]` nests exactly kControlMaxDepth. This pins the limit at one level past the
  // maximum.
  for (size_t i = 1; i < kControlMaxDepth + 1; ++i) {
    at->push_back(Json::array());
    at = &(*at)[0];
  }
  EXPECT_FALSE(usable_page_answer(deep));
  EXPECT_TRUE(usable_page_answer(deep[0]));
  Json unreadable = Json::parse(R"({"a":[1]})");
  // The binary value stands for a string that was not valid text; anywhere in the tree, it makes
  // the answer unusable.
  unreadable["a"].push_back(Json::binary({}));  // a string that was not valid text
  EXPECT_FALSE(usable_page_answer(unreadable));

  Control control;
  Page page{control,
            [&](uint64_t id) { (void)obx_control_reply("main", control, id, deep, std::nullopt); }};
  // A reply that is too deep reaches the forward but is reported as no result, not as a value.
  EXPECT_EQ(forward_to_page(control, page.link(), kMessage, "k").kind,
            PageOutcome::Kind::kNoResult);
}

// Each of the 16 forwards must get the answer sent for its own id, even though replies come in the
// reverse order of the scripts.
TEST(ForwardToPage, ConcurrentRequestsGetTheirOwnAnswers) {
  Control control;
  // The page answers each id with the id itself, in reverse order of arrival.
  std::mutex m;
  std::vector<uint64_t> seen;
  std::thread replier;
  constexpr int kCount = 16;
  auto link = [&](const std::string& s) {
    std::lock_guard lock(m);
    seen.push_back(script_id(s));
    // The replier starts only after all 16 scripts have arrived, so every request is pending at
    // once and a mix-up between ids would show. It copies `seen` while the lock is held.
    if (seen.size() == kCount) {
      replier = std::thread([&control, ids = seen] {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it)
          (void)obx_control_reply("main", control, *it, Json(*it), std::nullopt);
      });
    }
    return true;
  };
  std::vector<std::future<std::pair<uint64_t, PageOutcome>>> results;
  for (int i = 0; i < kCount; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      // Each task keeps the id its own script carried, so its answer, which is that id, can be
      // checked against it.
      uint64_t mine = 0;
      auto out = forward_to_page(
          control,
          [&](const std::string& s, std::function<void()>) {
            mine = script_id(s);
            return link(s);
          },
          kMessage, "k", 5s);
      return std::pair{mine, out};
    }));
  }
  std::set<uint64_t> ids;
  for (auto& f : results) {
    auto [mine, out] = f.get();
    ASSERT_EQ(out.kind, PageOutcome::Kind::kValue);
    EXPECT_EQ(out.value, mine);
    ids.insert(mine);
  }
  replier.join();
  EXPECT_EQ(ids.size(), size_t(kCount));
  // In a fresh Control the first id handed out is 1.
  EXPECT_EQ(*ids.begin(), 1u) << "ids start at 1";
  EXPECT_TRUE(pending_empty(control));
}

TEST(ObxControlReply, OnlyTheHubAndOnlyOnce) {
  Control control;
  int delivered = 0;
  // A pending entry is planted directly, so this reply is checked on its own without any forward.
  control.pending[3] = [&](PageReply) { ++delivered; };
  auto refused = obx_control_reply("app-a-1", control, 3, Json(1), std::nullopt);
  // A sender that is not labelled "main" is refused, and the waiting entry stays.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not_allowed: only the hub");
  EXPECT_EQ(control.pending.size(), 1u) << "the waiting request is not affected";
  EXPECT_TRUE(obx_control_reply("main", control, 3, Json(1), std::nullopt)->is_null());
  // The second reply for id 3 finds no entry: it still succeeds with null but delivers nothing, so
  // the callback runs once.
  EXPECT_TRUE(obx_control_reply("main", control, 3, Json(2), std::nullopt)->is_null());
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(control.pending.empty());
}

TEST(ControlHookScript, MessageTravelsAsTextForJsonParse) {
  // A "__proto__" key in an object literal would set the prototype in the page.
  Json m = Json::parse(R"({"jsonrpc":"2.0","__proto__":{"method":"x"},"s":"</script>\u2028"})");
  // The message is embedded as a quoted JSON string that the page reads with JSON.parse, with keys
  // in sorted order. If the page has no listener function, the script calls obx_control_reply
  // itself with a null answer and missing:true, which is the no-listener path.
  const std::string s = control_hook_script(12, m, "control:tool");
  EXPECT_EQ(s,
            "window.__obxDesktopControl?window.__obxDesktopControl(12,JSON.parse("
            R"("{\"__proto__\":{\"method\":\"x\"},\"jsonrpc\":\"2.0\",\"s\":\"</script>\u2028\"}"))"
            R"(,{id:"control:tool"}):window.__ombrixInvoke('obx_control_reply',)"
            "{id:12,answer:null,missing:true})");
}

TEST(HubOnly, SuiteFirstThenLabel) {
  // The suite flag is checked before the label, so even "main" is off outside the suite.
  EXPECT_EQ(hub_only("main", false), "off: not the suite");
  EXPECT_EQ(hub_only("app-a-1", false), "off: not the suite");
  EXPECT_EQ(hub_only("app-a-1", true), "not_allowed: only the hub");
  EXPECT_EQ(hub_only("account", true), "not_allowed: only the hub");
  // The label must match "main" exactly; the case of the letters counts.
  EXPECT_EQ(hub_only("Main", true), "not_allowed: only the hub");
  EXPECT_EQ(hub_only("main", true), std::nullopt);
}

TEST(ControlSecrets, TokenAndSessionIdShapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = new_token();
    // The pattern allows only letters, digits, '-' and '_', with no padding.
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-Za-z0-9_-]{43}"))) << t;
    const std::string s = new_session_id();
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
    seen.insert(t);
    seen.insert(s);
  }
  // 400 distinct values from 200 rounds means no token or session id repeated, and none of them
  // matched another.
  EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
}  // namespace obx

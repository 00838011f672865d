#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "account/account_state.h"
#include "account/website.h"

using namespace obx;
using platform::Json;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(DecidePoll, FollowsTheWebsitesCodes) {
  struct Case {
    long status;
    const char* body;
    uint64_t interval;
    PollStep::Kind kind;
    uint64_t next_interval;  // kAgain
    const char* reason;      // kSignedOut
    const char* message;
  };
  const char* kRefused = "The sign-in did not work. Try again.";
  const char* kExpired = "The code ran out before it was approved. Ask for a new one.";
  const char* kNoToken = "The website's answer had no token.";
  const Case cases[] = {
      {400, R"({"code":"authorization_pending"})", 5, PollStep::kAgain, 5, "", ""},
      {400, R"({"code":"slow_down"})", 5, PollStep::kAgain, 10, "", ""},
      {400, R"({"code":"slow_down","interval":3})", 5, PollStep::kAgain, 6, "", ""},
      {400, R"({"code":"slow_down","interval":30})", 5, PollStep::kAgain, 30, "", ""},
      {400, R"({"code":"slow_down","interval":-4})", 5, PollStep::kAgain, 10, "", ""},
      {400, R"({"code":"slow_down","interval":7.5})", 5, PollStep::kAgain, 10, "", ""},
      {400, R"({"code":"slow_down"})", kMax - 2, PollStep::kAgain, kMax, "", ""},
      {429, R"({})", 5, PollStep::kAgain, 10, "", ""},
      {429, "null", kMax, PollStep::kAgain, kMax, "", ""},
      {429, R"({"code":"authorization_pending"})", 5, PollStep::kAgain, 5, "", ""},
      {400, R"({"code":"access_denied","message":"x"})", 5, PollStep::kSignedOut, 0, "denied",
       "The sign-in was turned down on the website."},
      {400, R"({"code":"expired_token"})", 5, PollStep::kSignedOut, 0, "expired", kExpired},
      {500, "null", 5, PollStep::kSignedOut, 0, "error", kRefused},
      {400, R"({"code":"nope","message":"Ask your admin."})", 5, PollStep::kSignedOut, 0, "error",
       "Ask your admin."},
      {403, R"({"code":7,"message":3})", 5, PollStep::kSignedOut, 0, "error", kRefused},
      {200, R"({"data":{}})", 5, PollStep::kSignedOut, 0, "error", kNoToken},
      {200, R"({"data":{"access_token":""}})", 5, PollStep::kSignedOut, 0, "error", kNoToken},
      {200, R"({"data":{"access_token":"obx_a b"}})", 5, PollStep::kSignedOut, 0, "error",
       kNoToken},
      {200, R"({"data":{"access_token":"obx_a\r\nX-Evil: 1"}})", 5, PollStep::kSignedOut, 0,
       "error", kNoToken},
      {200, R"({"data":{"access_token":"obx_\u00e9"}})", 5, PollStep::kSignedOut, 0, "error",
       kNoToken},
      {200, R"({"access_token":"obx_top"})", 5, PollStep::kSignedOut, 0, "error", kNoToken},
  };
  for (const Case& c : cases) {
    PollStep s = decide_poll(c.status, Json::parse(c.body), c.interval);
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ASSERT_EQ(s.kind, c.kind);
    if (c.kind == PollStep::kAgain) {
      EXPECT_EQ(s.interval, c.next_interval);
    }
    if (c.kind == PollStep::kSignedOut) {
      EXPECT_EQ(s.reason, c.reason);
      EXPECT_EQ(s.message, c.message);
    }
  }
  PollStep token = decide_poll(200, Json::parse(R"({"data":{"access_token":"any~Token!"}})"), 5);
  ASSERT_EQ(token.kind, PollStep::kToken);
  // The poll keeps the token as given: the prefix is checked only when loading it.
  EXPECT_EQ(token.token, "any~Token!");
}

TEST(ReadStartAnswer, TakesFieldsAndDefaults) {
  auto full = read_start_answer(200, Json::parse(R"({"data":{"device_code":"dc","user_code":"AB-12",
      "verification_uri":"https://w/device","verification_uri_complete":"https://w/device?c=1",
      "expires_in":30,"interval":0}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->device_code, "dc");
  EXPECT_EQ(full->user_code, "AB-12");
  EXPECT_EQ(full->verification_uri, "https://w/device");
  EXPECT_EQ(full->verification_uri_complete, "https://w/device?c=1");
  EXPECT_EQ(full->expires_in, 30u);
  EXPECT_EQ(full->interval, 1u);

  auto bare = read_start_answer(
      200, Json::parse(R"({"data":{"device_code":"dc","user_code":5,"expires_in":-1,
      "interval":"3"}})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->user_code);
  EXPECT_EQ(bare->expires_in, 600u);
  EXPECT_EQ(bare->interval, 5u);

  EXPECT_FALSE(read_start_answer(201, Json::parse(R"({"data":{"device_code":"dc"}})")));
  EXPECT_FALSE(read_start_answer(200, Json::parse(R"({"data":{"device_code":1}})")));
  EXPECT_FALSE(read_start_answer(200, Json::parse(R"({"device_code":"dc"})")));
  EXPECT_FALSE(read_start_answer(200, Json()));

  EXPECT_EQ(start_refusal_message(Json::parse(R"({"message":"Slow down."})")), "Slow down.");
  EXPECT_EQ(start_refusal_message(Json::parse(R"({"message":["x"]})")),
            "The website did not give a code. Try again in a minute.");
}

TEST(MayOpenVerification, OpensOnlyTheWebsitesOwnOrigin) {
  const std::string base = "https://app.ombrix.example";
  const std::pair<const char*, bool> cases[] = {
      {"https://app.ombrix.example/device?code=AB-12", true},
      {"https://APP.ombrix.example:443/device", true},
      {"https://app.ombrix.example", true},
      {"https://app.ombrix.example.evil.test/device", false},
      {"https://app.ombrix.example@evil.test/device", false},
      {"https://user@app.ombrix.example/device", false},
      {"http://app.ombrix.example/device", false},
      {"https://app.ombrix.example:8443/device", false},
      {"https://evil.test/https://app.ombrix.example", false},
      {"javascript:alert(1)//https://app.ombrix.example", false},
      {"/device", false},
      {"", false},
  };
  for (auto [address, open] : cases)
    EXPECT_EQ(may_open_verification(base, address), open) << address;
}

TEST(DevicePageUrl, KeepsOnlyLettersDigitsAndDashes) {
  EXPECT_EQ(device_page_url("https://w", "AB C-12"), "https://w/device?code=ABC-12");
  EXPECT_EQ(device_page_url("https://w", "x&y=1#\xc3\xa9z"), "https://w/device?code=xy1z");
}

TEST(Tokens, ValidOnlyWithPrefixAndPrintableBytes) {
  const std::pair<const char*, bool> cases[] = {
      {"obx_", true},          {"obx_abc-._~!", true}, {"obx", false},      {"abc_defg", false},
      {"OBX_abc", false},      {"obx_a b", false},     {"obx_a\tb", false}, {"obx_\x7f", false},
      {"obx_\xc3\xa9", false}, {"obx_abc\r\n", false}, {"", false},
  };
  for (auto [t, ok] : cases) EXPECT_EQ(valid_token(t), ok) << t;
}

TEST(ProfileFromBody, CopiesNameAndEmailAsGiven) {
  struct Case {
    const char* body;
    const char* profile;
  };
  const Case cases[] = {
      {R"({"data":{"user":{"name":"Ada","email":"ada@x","id":1}}})",
       R"({"name":"Ada","email":"ada@x"})"},
      {R"({"data":{"user":{"name":"Ada"}}})", R"({"name":"Ada","email":null})"},
      {R"({"data":{"user":{"name":[1],"email":7}}})", R"({"name":[1],"email":7})"},
      {R"({})", R"({"name":null,"email":null})"},
      {R"(null)", R"({"name":null,"email":null})"},
      {R"({"data":"x"})", R"({"name":null,"email":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_from_body(Json::parse(c.body)).dump(), c.profile) << c.body;
  }
}

TEST(RevocationAccepted, TrueBelow300AndFor401) {
  for (long s : {200L, 204L, 299L, 401L}) EXPECT_TRUE(revocation_accepted(s)) << s;
  for (long s : {300L, 400L, 403L, 404L, 500L}) EXPECT_FALSE(revocation_accepted(s)) << s;
}

TEST(Arithmetic, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(3, 4), 7u);
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::now();
  EXPECT_EQ(later_by(now, kMax, Clock::time_point::max()), Clock::time_point::max());
  EXPECT_EQ(later_by(now, 10, now + std::chrono::seconds(3)), now + std::chrono::seconds(3));
  EXPECT_EQ(later_by(now, 2, Clock::time_point::max()), now + std::chrono::seconds(2));
  // A deadline already past is the wake time at once.
  EXPECT_EQ(later_by(now, 2, now - std::chrono::seconds(1)), now - std::chrono::seconds(1));
}

TEST(SignOutMessage, NamesWhereTheWebsiteListsTheComputer) {
  EXPECT_EQ(sign_out_unreached_message(),
            "Signed out on this computer. The website could not be reached: the sign-in is also "
            "listed on app.ombrix.example/account/security, where you can remove it.");
}

TEST(AccountPushes, AnOlderPushIsDropped) {
  uint64_t pushed = 0;
  EXPECT_TRUE(take_newer_push(pushed, 2));
  EXPECT_FALSE(take_newer_push(pushed, 1));
  EXPECT_FALSE(take_newer_push(pushed, 2));
  EXPECT_TRUE(take_newer_push(pushed, 5));
  EXPECT_EQ(pushed, 5u);

  AccountStatus s;
  s.state = "waiting";
  s.code = "AB-12";
  EXPECT_EQ(account_hook_script(s),
            "location.protocol===\"ombrix:\"&&window.__obxDesktopAccount&&"
            "window.__obxDesktopAccount({\"state\":\"waiting\",\"user\":null,\"code\":\"AB-12\","
            "\"verificationUri\":null,\"expiresAt\":null,\"reason\":null,\"message\":null})");
}

TEST(AccountStatusVersion, ReplacesOnlyTheStatusThatWasRead) {
  Account a;
  a.status.state = "unknown";
  StatusRead first = read_status(a);
  AccountStatus out;
  out.state = "signed_out";
  ASSERT_TRUE(replace_status_if(a, first.version, out));
  // A reader that took the status before this change may not write over it.
  AccountStatus stale;
  stale.state = "signed_in";
  EXPECT_FALSE(replace_status_if(a, first.version, stale));
  EXPECT_EQ(status_snapshot(a).state, "signed_out");
  StatusRead second = read_status(a);
  EXPECT_NE(second.version, first.version);
  EXPECT_TRUE(replace_status_if(a, second.version, stale));
  EXPECT_EQ(status_snapshot(a).state, "signed_in");
}

TEST(Attempts, ANewAttemptWakesAWaitingPollAtOnce) {
  Account a;
  uint64_t mine = next_attempt(a);
  EXPECT_TRUE(is_current_attempt(a, mine));
  // Still current when its wait runs out.
  EXPECT_TRUE(wait_while_current(a, mine, std::chrono::steady_clock::now()));
  bool still_current = true;
  std::thread poll([&] {
    still_current =
        wait_while_current(a, mine, std::chrono::steady_clock::now() + std::chrono::hours(1));
  });
  // Whether the poll has begun to wait or not, the later number stops it without its hour.
  next_attempt(a);
  poll.join();
  EXPECT_FALSE(still_current);
  EXPECT_FALSE(is_current_attempt(a, mine));
}

}  // namespace

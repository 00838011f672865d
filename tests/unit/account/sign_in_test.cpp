#include "account/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "account/account_state.h"
#include "account/website.h"

namespace obx {
// Failures show a status as its JSON form.
void PrintTo(const AccountStatus& status, std::ostream* os) {
  *os << account_status_json(status).dump();
}
}  // namespace obx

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

TEST(SiteUserAgent, IsTheFamilyWordDesktopAndTheVersion) {
  EXPECT_EQ(site_user_agent("0.4.0"), "Ombrix-desktop/0.4.0");
  EXPECT_EQ(site_user_agent("1.12.0-rc.2+b7"), "Ombrix-desktop/1.12.0-rc.2+b7");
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

// The credential store, the website's answers and the windows as a sign-in sees them, shared
// by the fakes of one test. Threads of a test meet here: `await` waits for what another thread
// does and fails the test with what it waited for when that never comes.
struct World {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> secret;
  std::vector<std::string> log;  // "<who> <what>", in order
  std::vector<AccountStatus> published;
  std::vector<std::string> revoked;

  void note(const std::string& line) {
    std::lock_guard lock(m);
    log.push_back(line);
    cv.notify_all();
  }
  bool logged(const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Waits, with `m` held by the caller, until `done` holds. Checked often, since some of what
  // a test waits for (a thread waiting for the token's entry) happens under the account's lock.
  void await(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
             const std::string& what) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "waited for " << what << "; the log: " << testing::PrintToString(log);
        return;
      }
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
  }
  void await(const std::function<bool()>& done, const std::string& what) {
    std::unique_lock lock(m);
    await(lock, done, what);
  }
};

unsigned store_waiters(Account& a) {
  std::lock_guard lock(a.attempt_mutex);
  return a.store_waiters;
}

// One poll thread's or command's outside: a clock of its own that moves only when the code
// sleeps, polls or reads it, scripted poll answers, and hooks where a test holds the thread.
class FakePeers final : public SignInPeers {
 public:
  FakePeers(Account& account, World& world, std::string who)
      : account_(account), world_(world), who_(std::move(who)) {}

  // Each reading of the clock takes this long: time passes as code runs.
  std::chrono::nanoseconds tick{0};
  // Each poll takes this long.
  std::chrono::nanoseconds poll_time{0};
  // Given in turn; the last one repeats.
  std::vector<Answer> answers{{400, Json{{"code", "authorization_pending"}}}};
  // The website's answer to the start of a sign-in.
  platform::Result<Answer> code_answer = platform::fail("Could not connect to server");
  // The store's reason for refusing a token; none: it takes it.
  std::optional<std::string> write_refusal;
  std::function<void()> before_write, after_write, before_delete, before_profile, before_revoke,
      before_publish;

  Clock::time_point start() const { return kStart; }
  const std::vector<Clock::time_point>& polls() const { return polls_; }
  // The clock's reading when each status was published.
  const std::vector<Clock::time_point>& published_at() const { return published_at_; }

  Clock::time_point now() override {
    Clock::time_point t = now_;
    now_ += tick;
    return t;
  }
  platform::Result<Answer> request_code() override { return code_answer; }
  bool sleep_while_current(uint64_t number, Clock::time_point until) override {
    if (!is_current_attempt(account_, number)) return false;
    now_ = std::max(now_, until);
    return is_current_attempt(account_, number);
  }
  std::optional<Answer> poll_token(const std::string&) override {
    polls_.push_back(now_);
    now_ += poll_time;
    Answer a = answers[std::min(next_, answers.size() - 1)];
    ++next_;
    return a;
  }
  std::optional<std::string> read_secret() override {
    std::lock_guard lock(world_.m);
    world_.log.push_back(who_ + " read");
    world_.cv.notify_all();
    return world_.secret;
  }
  std::optional<std::string> write_token(const std::string& token) override {
    if (before_write) before_write();
    if (write_refusal) return write_refusal;
    {
      std::lock_guard lock(world_.m);
      world_.secret = token;
      world_.log.push_back(who_ + " write " + token);
      world_.cv.notify_all();
    }
    // The store has the token, but has not answered yet.
    if (after_write) after_write();
    return std::nullopt;
  }
  void delete_secret() override {
    if (before_delete) before_delete();
    std::lock_guard lock(world_.m);
    world_.secret.reset();
    world_.log.push_back(who_ + " delete");
    world_.cv.notify_all();
  }
  bool revoke(const std::string& token) override {
    if (before_revoke) before_revoke();
    std::lock_guard lock(world_.m);
    world_.revoked.push_back(token);
    return true;
  }
  platform::Result<Json> profile(const std::string&) override {
    world_.note(who_ + " profile");
    if (before_profile) before_profile();
    return Json{{"name", "Ada"}, {"email", nullptr}};
  }
  void publish(AccountStatus status) override {
    if (before_publish) before_publish();
    published_at_.push_back(now_);
    {
      // Stored as the real publishing stores it, so that what a command answers from the stored
      // status can be checked.
      std::lock_guard lock(account_.status_mutex);
      account_.status = status;
      ++account_.version;
    }
    std::lock_guard lock(world_.m);
    world_.published.push_back(std::move(status));
    world_.cv.notify_all();
  }

 private:
  static constexpr Clock::time_point kStart = Clock::time_point{} + std::chrono::hours(1);
  Account& account_;
  World& world_;
  std::string who_;
  Clock::time_point now_ = kStart;
  size_t next_ = 0;
  std::vector<Clock::time_point> polls_;
  std::vector<Clock::time_point> published_at_;
};

SignInPeers::Answer token_answer(const std::string& token) {
  return {200, Json{{"data", {{"access_token", token}}}}};
}

TEST(PollDeviceToken, PollsEveryIntervalUntilTheDeadlineIsPast) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    uint64_t interval;
    uint64_t expires_in;
    nanoseconds tick;       // each reading of the clock
    nanoseconds poll_time;  // each poll
    size_t polls;
  };
  const std::vector<Case> cases = {
      // Polls take a little time, so the poll one interval before the deadline is the last.
      {1, 2, nanoseconds(1000), milliseconds(10), 1},
      {1, 3, nanoseconds(1000), milliseconds(10), 2},
      {1, 4, nanoseconds(1000), milliseconds(10), 3},
      {1, 6, nanoseconds(1000), milliseconds(10), 5},
      // A poll due at the deadline itself is not past it.
      {1, 2, nanoseconds(0), nanoseconds(0), 2},
      {2, 6, nanoseconds(0), nanoseconds(0), 3},
      {5, 7, nanoseconds(1000), milliseconds(300), 1},
      {5, 4, nanoseconds(1000), milliseconds(10), 0},
      {1, 0, nanoseconds(0), nanoseconds(0), 0},
  };
  for (const Case& c : cases) {
    const std::string name = "interval " + std::to_string(c.interval) + ", expires_in " +
                             std::to_string(c.expires_in) + ", poll " +
                             std::to_string(c.poll_time.count()) + " ns";
    Account a;
    World world;
    FakePeers peers(a, world, "poll");
    peers.tick = c.tick;
    peers.poll_time = c.poll_time;
    uint64_t n = next_attempt(a);
    poll_device_token(a, peers, "dev", n, c.interval, c.expires_in);

    const auto deadline = peers.start() + seconds(c.expires_in);
    const auto& polls = peers.polls();
    EXPECT_EQ(polls.size(), c.polls) << name;
    ASSERT_EQ(world.published.size(), 1u) << name;
    EXPECT_EQ(world.published[0], (AccountStatus{"signed_out",
                                                 {},
                                                 {},
                                                 {},
                                                 {},
                                                 "expired",
                                                 "The code ran out before it was approved. "
                                                 "Ask for a new one."}))
        << name;
    // Each poll a whole interval after the last one ended (and the first after the start).
    auto last_end = peers.start();
    for (size_t i = 0; i < polls.size(); ++i) {
      EXPECT_GE(polls[i] - last_end, seconds(c.interval)) << name << ", poll " << i;
      EXPECT_LT(polls[i] - last_end, seconds(c.interval) + milliseconds(1)) << name;
      EXPECT_LE(polls[i], deadline) << name;
      last_end = polls[i] + c.poll_time;
    }
    // "Expired" only when no poll was due before the deadline, and once the deadline is there.
    EXPECT_GT(last_end + seconds(c.interval), deadline) << name;
    EXPECT_GE(peers.published_at()[0], deadline) << name;
  }
}

TEST(PollDeviceToken, SlowDownLengthensTheWaitForTheRestOfThePoll) {
  Account a;
  World world;
  FakePeers peers(a, world, "poll");
  peers.answers = {{400, Json{{"code", "authorization_pending"}}},
                   {400, Json{{"code", "slow_down"}}},
                   {400, Json{{"code", "authorization_pending"}}},
                   token_answer("obx_t")};
  uint64_t n = next_attempt(a);
  poll_device_token(a, peers, "dev", n, 1, 600);
  using std::chrono::seconds;
  const auto& p = peers.polls();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0] - peers.start(), seconds(1));
  EXPECT_EQ(p[1] - p[0], seconds(1));
  EXPECT_EQ(p[2] - p[1], seconds(6));
  EXPECT_EQ(p[3] - p[2], seconds(6));
  EXPECT_EQ(world.secret, "obx_t");
  ASSERT_EQ(world.published.size(), 1u);
  EXPECT_EQ(world.published[0].state, "signed_in");
  EXPECT_EQ(world.published[0].user, (Json{{"name", "Ada"}, {"email", nullptr}}));
}

// Whichever of the two a cancel during the token's store meets, the store, the status and the
// revocation agree: signed out with the token gone and revoked, or signed in with it kept.
void expect_consistent(World& world, const AccountStatus& answer, const std::string& token) {
  ASSERT_FALSE(world.published.empty());
  const AccountStatus& last = world.published.back();
  EXPECT_EQ(last, answer) << "the cancel's status is the last one published";
  const bool revoked =
      std::find(world.revoked.begin(), world.revoked.end(), token) != world.revoked.end();
  if (last.state == "signed_in") {
    EXPECT_EQ(world.secret, token);
    EXPECT_FALSE(revoked);
  } else {
    EXPECT_EQ(last.state, "signed_out");
    EXPECT_EQ(world.secret, std::nullopt);
    EXPECT_TRUE(revoked);
  }
}

// The poll of a new attempt, held once it has written "obx_new" into the store and before the
// store has answered, until answer_store().
class StoringPoll {
 public:
  StoringPoll(Account& a, World& world) : world_(world), peers_(a, world, "poll") {
    peers_.answers = {token_answer("obx_new")};
    peers_.after_write = [this] {
      world_.await([this] { return answers_; }, "the test to let the store answer");
    };
    const uint64_t n = next_attempt(a);
    thread_ = std::thread([this, &a, n] { poll_device_token(a, peers_, "dev", n, 1, 600); });
    world_.await([this] { return world_.logged("poll write obx_new"); },
                 "the poll to store its token");
  }
  ~StoringPoll() {
    if (thread_.joinable()) finish();
  }
  void finish() {
    {
      std::lock_guard lock(world_.m);
      answers_ = true;
      world_.cv.notify_all();
    }
    thread_.join();
  }

 private:
  World& world_;
  FakePeers peers_;
  bool answers_ = false;
  std::thread thread_;
};

// Runs `command` on a thread of its own; its answer lands in `answer` under the world's lock.
std::thread answer_on_thread(World& world, std::optional<AccountStatus>& answer,
                             std::function<AccountStatus()> command) {
  return std::thread([&world, &answer, command = std::move(command)] {
    AccountStatus s = command();
    std::lock_guard lock(world.m);
    answer = s;
    world.cv.notify_all();
  });
}

TEST(CancelDuringTheTokensStore, CancelWinsWhileTheStoreHasNotAnswered) {
  Account a;
  World world;
  StoringPoll poll(a, world);
  std::optional<AccountStatus> answer;
  FakePeers peers(a, world, "cancel");
  std::thread cancel = answer_on_thread(world, answer, [&] { return cancel_sign_in(a, peers); });
  // The cancel either answers at once (what it read then is what counts) or waits for the store.
  world.await([&] { return answer.has_value() || store_waiters(a) > 0; },
              "the cancel to answer or to wait for the store");
  poll.finish();
  cancel.join();
  ASSERT_TRUE(answer);
  expect_consistent(world, *answer, "obx_new");
  // The cancel came before the poll learnt that its token was stored: the cancel wins.
  EXPECT_EQ(answer->state, "signed_out");
}

TEST(CancelDuringTheTokensStore, SignInWinsOnceTheStoreHasAnswered) {
  Account a;
  World world;
  FakePeers poll_peers(a, world, "poll");
  poll_peers.answers = {token_answer("obx_new")};
  std::optional<AccountStatus> answer;
  poll_peers.before_profile = [&] {
    world.await([&] { return answer.has_value(); }, "the cancel's answer");
  };
  uint64_t n = next_attempt(a);
  std::thread poll([&] { poll_device_token(a, poll_peers, "dev", n, 1, 600); });
  world.await([&] { return world.logged("poll profile"); }, "the poll to ask for the profile");
  {
    FakePeers peers(a, world, "cancel");
    AccountStatus s = cancel_sign_in(a, peers);
    std::lock_guard lock(world.m);
    answer = s;
    world.cv.notify_all();
  }
  poll.join();
  expect_consistent(world, *answer, "obx_new");
  EXPECT_EQ(answer->state, "signed_in");
  EXPECT_EQ(answer->user, std::nullopt);
  EXPECT_EQ(world.published.size(), 1u) << "the superseded poll publishes nothing";
}

TEST(CancelDuringTheTokensStore, ASupersededPollNeverRemovesANewerToken) {
  Account a;
  World world;
  FakePeers one(a, world, "one");
  one.answers = {token_answer("obx_one")};
  bool store_answers = false;
  one.after_write = [&] {
    world.await([&] { return store_answers; }, "the test to let the first store answer");
  };
  FakePeers two(a, world, "two");
  two.answers = {token_answer("obx_two")};
  // Were both to touch the entry at once, the newer token would land between the first poll's
  // reading of the entry and its removal.
  two.before_write = [&] { world.await([&] { return world.logged("one read"); }, "one read"); };
  one.before_delete = [&] {
    world.await([&] { return world.logged("two write obx_two") || store_waiters(a) > 0; },
                "the second poll to store its token or to wait for the entry");
  };

  uint64_t first = next_attempt(a);
  std::thread p1([&] { poll_device_token(a, one, "dev-1", first, 1, 600); });
  world.await([&] { return world.logged("one write obx_one"); }, "the first poll to store");
  uint64_t second = next_attempt(a);  // a new sign-in
  std::thread p2([&] { poll_device_token(a, two, "dev-2", second, 1, 600); });
  {
    std::lock_guard lock(world.m);
    store_answers = true;
    world.cv.notify_all();
  }
  p1.join();
  p2.join();
  EXPECT_EQ(world.secret, "obx_two") << testing::PrintToString(world.log);
  EXPECT_EQ(world.revoked, std::vector<std::string>{"obx_one"});
  ASSERT_EQ(world.published.size(), 1u);
  EXPECT_EQ(world.published[0].state, "signed_in");
}

// The revocation is a website call that can take a while; whatever happens meanwhile, the
// store and the status agree in the end.
TEST(SignOut, ASignInMadeDuringTheRevocationKeepsItsTokenAndStatus) {
  Account a;
  World world;
  world.secret = "obx_old";
  FakePeers out(a, world, "out");
  out.before_revoke = [&] {
    world.await([&] { return !world.published.empty(); }, "the new sign-in to publish");
  };
  std::optional<AccountStatus> answer;
  std::thread sign_out_thread = answer_on_thread(world, answer, [&] { return sign_out(a, out); });
  world.await([&] { return world.logged("out read"); }, "the sign-out to read the token");
  // The person signs in again before the website has answered the revocation.
  FakePeers in(a, world, "in");
  in.answers = {token_answer("obx_new")};
  poll_device_token(a, in, "dev", next_attempt(a), 1, 600);
  sign_out_thread.join();

  EXPECT_EQ(world.secret, "obx_new") << testing::PrintToString(world.log);
  EXPECT_EQ(world.revoked, std::vector<std::string>{"obx_old"});
  ASSERT_EQ(world.published.size(), 1u) << "the sign-out publishes nothing over the sign-in";
  EXPECT_EQ(world.published[0].state, "signed_in");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer, world.published[0]) << "the sign-out answers the sign-in's status";
}

TEST(SignOut, DuringAnOlderPollsStoreTheTokenEndsGoneAndRevoked) {
  Account a;
  World world;
  StoringPoll poll(a, world);
  std::optional<AccountStatus> answer;
  FakePeers out(a, world, "out");
  std::thread sign_out_thread = answer_on_thread(world, answer, [&] { return sign_out(a, out); });
  world.await([&] { return store_waiters(a) > 0; }, "the sign-out to wait for the store");
  poll.finish();
  sign_out_thread.join();
  EXPECT_EQ(world.secret, std::nullopt) << testing::PrintToString(world.log);
  EXPECT_EQ(world.revoked, std::vector<std::string>{"obx_new"}) << "revoked once, by the poll";
  ASSERT_EQ(world.published.size(), 1u);
  EXPECT_EQ(world.published[0], (AccountStatus{"signed_out"}));
  EXPECT_EQ(answer, world.published[0]);
}

// A cloud request's token refused by the website goes, unless a sign-in stored a new one since.
TEST(DropRefusedToken, TakesOutOnlyTheTokenThatWasRefused) {
  const AccountStatus revoked{"signed_out", {}, {}, {}, {}, "revoked", "gone"};
  {
    Account a;
    World world;
    world.secret = "obx_old";
    FakePeers peers(a, world, "cloud");
    EXPECT_TRUE(drop_refused_token(a, peers, "obx_old", "revoked", "gone"));
    EXPECT_EQ(world.secret, std::nullopt);
    EXPECT_EQ(world.published, std::vector<AccountStatus>{revoked});
  }
  {
    Account a;
    World world;
    world.secret = "obx_new";  // a sign-in's, stored while the request was out
    FakePeers peers(a, world, "cloud");
    EXPECT_FALSE(drop_refused_token(a, peers, "obx_old", "revoked", "gone"));
    EXPECT_EQ(world.secret, "obx_new");
    EXPECT_TRUE(world.published.empty());
  }
  {
    // A sign-in storing right now: its store settles first, and its status is the last word.
    Account a;
    World world;
    world.secret = "obx_old";
    StoringPoll poll(a, world);
    FakePeers peers(a, world, "cloud");
    std::optional<bool> dropped;
    std::thread cloud([&] {
      const bool d = drop_refused_token(a, peers, "obx_old", "revoked", "gone");
      std::lock_guard lock(world.m);
      dropped = d;
    });
    world.await([&] { return store_waiters(a) > 0; }, "the refusal to wait for the store");
    poll.finish();
    cloud.join();
    EXPECT_EQ(dropped, false);
    EXPECT_EQ(world.secret, "obx_new") << testing::PrintToString(world.log);
    ASSERT_EQ(world.published.size(), 1u);
    EXPECT_EQ(world.published[0].state, "signed_in");
  }
}

// The last status published agrees with the store: signed in exactly when a token is stored.
void expect_status_agrees_with_store(World& world) {
  std::lock_guard lock(world.m);
  ASSERT_FALSE(world.published.empty()) << testing::PrintToString(world.log);
  const bool stored = world.secret && valid_token(*world.secret);
  EXPECT_EQ(world.published.back().state, stored ? "signed_in" : "signed_out")
      << "stored: " << world.secret.value_or("none") << "; " << testing::PrintToString(world.log);
}

void set_under(World& world, const std::function<void()>& change) {
  std::lock_guard lock(world.m);
  change();
  world.cv.notify_all();
}

TEST(StatusAgreesWithTheStore, ACancelDuringASignOutsRevocation) {
  Account a;
  World world;
  world.secret = "obx_old";
  FakePeers out(a, world, "out");
  std::optional<AccountStatus> cancelled;
  out.before_revoke = [&] {
    world.await([&] { return cancelled.has_value(); }, "the cancel to answer");
  };
  std::optional<AccountStatus> answer;
  std::thread sign_out_thread = answer_on_thread(world, answer, [&] { return sign_out(a, out); });
  world.await([&] { return world.logged("out read"); }, "the sign-out to read the token");
  FakePeers cancel(a, world, "cancel");
  const AccountStatus c = cancel_sign_in(a, cancel);
  set_under(world, [&] { cancelled = c; });
  sign_out_thread.join();

  EXPECT_EQ(c.state, "signed_in") << "the token was still there when the cancel read it";
  EXPECT_EQ(world.secret, std::nullopt);
  EXPECT_EQ(world.revoked, std::vector<std::string>{"obx_old"});
  expect_status_agrees_with_store(world);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (AccountStatus{"signed_out"}));
  EXPECT_EQ(world.published.back(), *answer) << "the sign-out that emptied the store tells of it";
}

// A sign-in begun while a sign-out waits for the website to revoke the token: a start that fails
// publishes nothing, so the sign-out's status must come; a status the sign-in published of its
// own stays.
TEST(StatusAgreesWithTheStore, ASignInStartedDuringASignOutsRevocation) {
  struct Case {
    const char* name;
    platform::Result<SignInPeers::Answer> code_answer;
    const char* start_error;  // null: the start gave a code
    AccountStatus last;       // the last status published
  };
  const AccountStatus waiting{"waiting", {}, "AB-12"};
  const std::vector<Case> cases = {
      {"the network fails", platform::fail("Could not connect to server"),
       "network: Could not connect to server", AccountStatus{"signed_out"}},
      {"the website throttles",
       SignInPeers::Answer{429, Json{{"message", "Slow down."}}},
       "Slow down.",
       {"signed_out", {}, {}, {}, {}, "throttled", "Slow down."}},
      {"the website gives a code",
       SignInPeers::Answer{200, Json{{"data", {{"device_code", "dev"}, {"user_code", "AB-12"}}}}},
       nullptr, waiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    World world;
    world.secret = "obx_old";
    // Signed in, as the page last heard it.
    FakePeers before(a, world, "before");
    ASSERT_EQ(cancel_sign_in(a, before).state, "signed_in");

    FakePeers out(a, world, "out");
    bool started = false;
    out.before_revoke = [&] { world.await([&] { return started; }, "the sign-in to start"); };
    std::optional<AccountStatus> answer;
    std::thread sign_out_thread = answer_on_thread(world, answer, [&] { return sign_out(a, out); });
    world.await([&] { return world.logged("out read"); }, "the sign-out to read the token");
    FakePeers in(a, world, "in");
    in.code_answer = c.code_answer;
    auto start = start_sign_in(a, in);
    if (c.start_error) {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error(), c.start_error);
    } else {
      ASSERT_TRUE(start);
    }
    set_under(world, [&] { started = true; });
    sign_out_thread.join();

    EXPECT_EQ(world.secret, std::nullopt);
    ASSERT_FALSE(world.published.empty());
    AccountStatus last = world.published.back();
    last.expires_at.reset();
    EXPECT_EQ(last, c.last) << testing::PrintToString(world.log);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, world.published.back()) << "the sign-out answers the status as it stands";
  }
}

TEST(StatusAgreesWithTheStore, ARefusedTokenTakenOutWhileACancelReadsTheStore) {
  Account a;
  World world;
  world.secret = "obx_old";
  FakePeers cancel(a, world, "cancel");
  // Held between its reading of the store and its status, until the refused request has taken
  // the token out, or waits for the entry to do so.
  cancel.before_publish = [&] {
    world.await([&] { return world.logged("cloud delete") || store_waiters(a) > 0; },
                "the refused request to take the token out or to wait for the entry");
  };
  std::optional<AccountStatus> answer;
  std::thread cancel_thread =
      answer_on_thread(world, answer, [&] { return cancel_sign_in(a, cancel); });
  world.await([&] { return world.logged("cancel read"); }, "the cancel to read the store");
  FakePeers cloud(a, world, "cloud");
  std::optional<bool> dropped;
  std::thread cloud_thread([&] {
    const bool d = drop_refused_token(a, cloud, "obx_old", "revoked", "gone");
    set_under(world, [&] { dropped = d; });
  });
  cancel_thread.join();
  cloud_thread.join();

  EXPECT_EQ(dropped, true);
  EXPECT_EQ(world.secret, std::nullopt);
  expect_status_agrees_with_store(world);
  EXPECT_EQ(world.published.back(),
            (AccountStatus{"signed_out", {}, {}, {}, {}, "revoked", "gone"}));
}

// A poll that has found itself current and is about to publish, when a sign-out or a cancel
// comes: the command that superseded it has the last word, and that word is true to the store.
TEST(StatusAgreesWithTheStore, ACommandBetweenAPollsCheckAndItsStatus) {
  struct Case {
    const char* name;
    bool store_refuses;  // the poll's status: the store's refusal, else signed in
    bool cancel;         // the command: a cancel, else a sign-out
  };
  const Case cases[] = {
      {"signed in, then a sign-out", false, false},
      {"signed in, then a cancel", false, true},
      {"store refused, then a sign-out", true, false},
      {"store refused, then a cancel", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    World world;
    world.secret = "obx_old";
    FakePeers poll(a, world, "poll");
    poll.answers = {token_answer("obx_new")};
    if (c.store_refuses) poll.write_refusal = "locked";
    std::optional<AccountStatus> answer;
    poll.before_publish = [&] {
      world.note("poll publishing");
      world.await([&] { return answer.has_value() || store_waiters(a) > 0; },
                  "the command to answer or to wait for the entry");
    };
    const uint64_t n = next_attempt(a);
    std::thread poll_thread([&] { poll_device_token(a, poll, "dev", n, 1, 600); });
    world.await([&] { return world.logged("poll publishing"); }, "the poll to publish");
    FakePeers command(a, world, c.cancel ? "cancel" : "out");
    std::thread command_thread = answer_on_thread(world, answer, [&] {
      return c.cancel ? cancel_sign_in(a, command) : sign_out(a, command);
    });
    poll_thread.join();
    command_thread.join();

    expect_status_agrees_with_store(world);
    ASSERT_TRUE(answer);
    EXPECT_EQ(world.published.back(), *answer) << testing::PrintToString(world.log);
  }
}

TEST(StatusAgreesWithTheStore, ATokenRefusedDuringThePollsProfileCallIsNotSignedIn) {
  Account a;
  World world;
  FakePeers poll(a, world, "poll");
  poll.answers = {token_answer("obx_new")};
  FakePeers cloud(a, world, "cloud");
  // A cloud request made with the new token meets a refusal before the profile has come.
  poll.before_profile = [&] {
    EXPECT_TRUE(drop_refused_token(a, cloud, "obx_new", "revoked", "gone"));
  };
  poll_device_token(a, poll, "dev", next_attempt(a), 1, 600);
  EXPECT_EQ(world.secret, std::nullopt);
  expect_status_agrees_with_store(world);
  EXPECT_EQ(world.published.size(), 1u) << "the poll publishes nothing over the refusal";
}

}  // namespace

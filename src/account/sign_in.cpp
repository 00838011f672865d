#include "account/sign_in.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>

#include "account/website.h"
#include "platform/base/url.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/opener.h"

namespace obx {

using platform::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNoCode[] = "The website did not give a code. Try again in a minute.";
constexpr char kExpired[] = "The code ran out before it was approved. Ask for a new one.";
constexpr char kDenied[] = "The sign-in was turned down on the website.";
constexpr char kPollRefused[] = "The sign-in did not work. Try again.";
constexpr char kNoToken[] = "The website's answer had no token.";
constexpr char kOff[] = "off: this build has no sign-in";

std::optional<std::string> string_at(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> count_at(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
  return std::nullopt;
}

const Json& at(const Json& v, const char* key) {
  static const Json null;
  if (!v.is_object()) return null;
  auto it = v.find(key);
  return it == v.end() ? null : *it;
}

uint64_t wall_seconds() {
  std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : uint64_t(now);
}

AccountStatus by_secret(const std::optional<std::string>& secret) {
  AccountStatus s;
  s.state = secret && valid_token(*secret) ? "signed_in" : "signed_out";
  return s;
}

AccountStatus signed_out(std::string reason, std::string message) {
  AccountStatus s;
  s.state = "signed_out";
  s.reason = std::move(reason);
  s.message = std::move(message);
  return s;
}

std::string store_refused(const std::string& reason) {
  return "This computer's credential store refused the sign-in (" + reason + ").";
}

// Every status is published while the token's entry is held, in the same hold as the reading or
// the change of the store that it tells of: whoever changes the store next publishes after it.
// `by` is the attempt it is published for, 0 for none.
void publish_held(Account& account, SignInPeers& peers, uint64_t by, AccountStatus status) {
  note_published(account, by, status.state == "signed_in");
  peers.publish(std::move(status));
}

void publish_in_hold(Account& account, SignInPeers& peers, uint64_t by, AccountStatus status) {
  hold_token_entry(account);
  publish_held(account, peers, by, std::move(status));
  release_token_entry(account);
}

// A poll's status, only while its attempt is current: checked and published in one hold, so a
// command that supersedes it publishes after it.
void publish_if_current(Account& account, SignInPeers& peers, uint64_t attempt,
                        AccountStatus status) {
  if (!claim_token_entry(account, attempt)) return;
  publish_held(account, peers, attempt, std::move(status));
  release_token_entry(account);
}

class WebsitePeers final : public SignInPeers {
 public:
  WebsitePeers(platform::App& app, Account& account) : app_(app), account_(account) {}

  Clock::time_point now() override { return Clock::now(); }
  platform::Result<Answer> request_code() override {
    platform::HttpClient client = site_client();
    platform::HttpRequest r = site_request("POST", account_.base + "/api/v1/device/code");
    platform::set_json_body(r, Json{{"client_name", account_.client_name}, {"platform", "linux"}});
    auto answer = platform::http_request(client, std::move(r));
    if (!answer) return platform::fail(answer.error());
    long status = answer->status();
    return Answer{status, platform::read_json_body(*answer)};
  }
  bool sleep_while_current(uint64_t number, Clock::time_point until) override {
    return wait_while_current(account_, number, until);
  }
  std::optional<Answer> poll_token(const std::string& device_code) override {
    // One client for all the polls of a sign-in.
    if (!client_) client_.emplace(site_client());
    platform::HttpRequest r = site_request("POST", account_.base + "/api/v1/device/token");
    platform::set_json_body(r, Json{{"device_code", device_code}});
    auto answer = platform::http_request(*client_, std::move(r));
    if (!answer) return std::nullopt;
    long status = answer->status();
    return Answer{status, platform::read_json_body(*answer)};
  }
  std::optional<std::string> read_secret() override {
    auto entry = credential_entry(account_.service);
    if (!entry) return std::nullopt;
    auto secret = platform::credential_read(*entry);
    if (!secret) return std::nullopt;
    return *secret;
  }
  std::optional<std::string> write_token(const std::string& token) override {
    auto entry = credential_entry(account_.service);
    if (!entry) return "no credential store";
    if (auto w = platform::credential_write(*entry, token); !w) {
      return "credential store: " + w.error();
    }
    return std::nullopt;
  }
  void delete_secret() override { delete_token(account_.service); }
  bool revoke(const std::string& token) override { return revoke_token(account_.base, token); }
  platform::Result<Json> profile(const std::string& token) override {
    return fetch_profile(account_.base, token);
  }
  void publish(AccountStatus status) override {
    publish_account_status(account_, app_, std::move(status));
  }

 private:
  platform::App& app_;
  Account& account_;
  std::optional<platform::HttpClient> client_;
};

}  // namespace

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

Clock::time_point later_by(Clock::time_point now, uint64_t seconds, Clock::time_point cap) {
  if (cap <= now) return cap;
  auto room = std::chrono::duration_cast<std::chrono::seconds>(cap - now).count();
  if (seconds >= uint64_t(room)) return cap;
  return now + std::chrono::seconds(int64_t(seconds));
}

std::unique_ptr<SignInPeers> website_peers(platform::App& app, Account& account) {
  return std::make_unique<WebsitePeers>(app, account);
}

void poll_device_token(Account& a, SignInPeers& peers, const std::string& device_code,
                       uint64_t attempt, uint64_t interval, uint64_t expires_in) {
  const Clock::time_point deadline = later_by(peers.now(), expires_in, Clock::time_point::max());
  for (;;) {
    // One whole interval after the last poll, never less than a second.
    const Clock::time_point due =
        later_by(peers.now(), std::max<uint64_t>(interval, 1), Clock::time_point::max());
    // A poll due after the deadline would find the code run out: that is clear at the deadline.
    const bool runs_out = due > deadline;
    if (!peers.sleep_while_current(attempt, runs_out ? deadline : due)) return;
    if (runs_out || peers.now() > deadline) {
      publish_if_current(a, peers, attempt, signed_out("expired", kExpired));
      return;
    }
    auto answer = peers.poll_token(device_code);
    if (!answer) continue;
    if (!is_current_attempt(a, attempt)) return;

    PollStep step = decide_poll(answer->status, answer->body, interval);
    if (step.kind == PollStep::kAgain) {
      interval = step.interval;
      continue;
    }
    if (step.kind == PollStep::kSignedOut) {
      publish_if_current(a, peers, attempt, signed_out(step.reason, step.message));
      return;
    }

    // Superseded while waiting for the entry: the answer is dropped like any late one.
    if (!claim_token_entry(a, attempt)) return;
    if (auto refused = peers.write_token(step.token)) {
      release_token_entry(a);
      (void)peers.revoke(step.token);
      // A sign-out or a new sign-in meanwhile has the last word.
      publish_if_current(a, peers, attempt, signed_out("error", store_refused(*refused)));
      return;
    }
    if (!keep_stored_token(a, attempt)) {
      // Superseded while the token was being stored: take it out again. The entry is still
      // claimed, so no newer token can have come in between; a cancel waits for this.
      if (peers.read_secret() == step.token) peers.delete_secret();
      release_token_entry(a);
      (void)peers.revoke(step.token);
      return;
    }
    auto profile = peers.profile(step.token);
    AccountStatus s;
    s.state = "signed_in";
    if (profile) s.user = std::move(*profile);
    // Signed in only while the store still holds the token, read in the hold that publishes it:
    // a refused cloud request may have taken it out during the profile call.
    if (!claim_token_entry(a, attempt)) return;
    if (peers.read_secret() == step.token) publish_held(a, peers, attempt, std::move(s));
    release_token_entry(a);
    return;
  }
}

AccountStatus cancel_sign_in(Account& account, SignInPeers& peers) {
  const uint64_t mine = next_attempt(account);
  // A poll storing its token, a sign-out or a refused cloud request taking one out: each comes
  // wholly before or after this reading and its status, so the two agree with the store.
  hold_token_entry(account);
  AccountStatus s = by_secret(peers.read_secret());
  publish_held(account, peers, mine, s);
  release_token_entry(account);
  return s;
}

AccountStatus sign_out(Account& account, SignInPeers& peers) {
  const uint64_t mine = next_attempt(account);
  // A superseded poll storing right now takes its own token out again: read after that.
  wait_token_entry_free(account);
  const std::optional<std::string> secret = peers.read_secret();
  const bool revoked = !secret || !valid_token(*secret) || peers.revoke(*secret);
  AccountStatus s;
  s.state = "signed_out";
  if (!revoked) s.message = sign_out_unreached_message();

  hold_token_entry(account);
  // A sign-in begun during the revocation may have stored its own token: that one stays, and so
  // does its status.
  const bool emptied = peers.read_secret() == secret;
  if (emptied) peers.delete_secret();
  // Superseded, it still tells of the store it emptied: a status read from the store before
  // (a cancel's) is out of date, and a sign-in that failed to start published none. Only a
  // newer attempt's own status that does not say signed in (its code, its refusal) stays.
  const bool publish =
      is_current_attempt(account, mine) || (emptied && !newer_status_stands(account, mine));
  AccountStatus answer = publish ? s : status_snapshot(account);
  if (publish) publish_held(account, peers, mine, std::move(s));
  release_token_entry(account);
  return answer;
}

bool drop_refused_token(Account& account, SignInPeers& peers, const std::string& token,
                        std::string reason, std::string message) {
  hold_token_entry(account);
  const bool same = peers.read_secret() == token;
  if (same) {
    peers.delete_secret();
    publish_held(account, peers, 0, signed_out(std::move(reason), std::move(message)));
  }
  release_token_entry(account);
  return same;
}

platform::Result<StartedSignIn> start_sign_in(Account& account, SignInPeers& peers) {
  const uint64_t attempt = next_attempt(account);
  auto answer = peers.request_code();
  if (!answer) return platform::fail("network: " + answer.error());
  auto start = read_start_answer(answer->status, answer->body);
  if (!start) {
    std::string message = start_refusal_message(answer->body);
    publish_in_hold(account, peers, attempt,
                    signed_out(answer->status == 429 ? "throttled" : "error", message));
    return platform::fail(message);
  }
  StartedSignIn started{attempt, std::move(*start), {}};
  started.waiting.state = "waiting";
  started.waiting.code = started.start.user_code;
  started.waiting.verification_uri = started.start.verification_uri;
  started.waiting.expires_at = saturating_add(wall_seconds(), started.start.expires_in);
  publish_in_hold(account, peers, attempt, started.waiting);
  return started;
}

std::optional<StartAnswer> read_start_answer(long status, const Json& body) {
  const Json& data = at(body, "data");
  auto device_code = string_at(data, "device_code");
  if (status != 200 || !device_code) return std::nullopt;
  StartAnswer s;
  s.device_code = std::move(*device_code);
  s.user_code = string_at(data, "user_code");
  s.verification_uri = string_at(data, "verification_uri");
  s.verification_uri_complete = string_at(data, "verification_uri_complete");
  s.expires_in = count_at(data, "expires_in").value_or(600);
  s.interval = std::max<uint64_t>(count_at(data, "interval").value_or(5), 1);
  return s;
}

std::string start_refusal_message(const Json& body) {
  return string_at(body, "message").value_or(kNoCode);
}

PollStep decide_poll(long status, const Json& body, uint64_t interval) {
  PollStep step;
  auto signed_out = [&](const char* reason, std::string message) {
    step.kind = PollStep::kSignedOut;
    step.reason = reason;
    step.message = std::move(message);
    return step;
  };
  if (status == 200) {
    auto token = string_at(at(body, "data"), "access_token");
    // A token goes into a request header later: anything but printable ASCII is no token.
    if (!token || !token_bytes_ok(*token)) return signed_out("error", kNoToken);
    step.kind = PollStep::kToken;
    step.token = std::move(*token);
    return step;
  }
  auto code = string_at(body, "code");
  step.kind = PollStep::kAgain;
  if (code == "authorization_pending") {
    step.interval = interval;
    return step;
  }
  if (code == "slow_down") {
    uint64_t asked = count_at(body, "interval").value_or(saturating_add(interval, 5));
    step.interval = std::max(saturating_add(interval, 1), asked);
    return step;
  }
  if (code == "access_denied") return signed_out("denied", kDenied);
  if (code == "expired_token") return signed_out("expired", kExpired);
  if (status == 429) {
    step.interval = saturating_add(interval, 5);
    return step;
  }
  return signed_out("error", string_at(body, "message").value_or(kPollRefused));
}

bool may_open_verification(const std::string& base, const std::string& address) {
  auto b = platform::parse_url(base);
  auto u = platform::parse_url(address);
  if (!b || !u) return false;
  return u->scheme == "https" && u->scheme == b->scheme && u->host == b->host &&
         u->port == b->port && u->userinfo.empty();
}

std::string device_page_url(const std::string& base, const std::string& code) {
  std::string kept;
  for (char c : code) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      kept.push_back(c);
  }
  return base + "/device?code=" + kept;
}

std::string sign_out_unreached_message() {
  return std::string(
             "Signed out on this computer. The website could not be reached: the sign-in "
             "is also listed on ") +
         kWebsiteHost + "/account/security, where you can remove it.";
}

platform::Result<Json> obx_account_sign_in(platform::App& app, Account& account) {
  if (!account.enabled) return platform::fail(kOff);
  auto signed_in = start_sign_in(account, *website_peers(app, account));
  if (!signed_in) return std::move(signed_in).take_error();
  const StartAnswer& start = signed_in->start;

  if (start.verification_uri_complete &&
      may_open_verification(account.base, *start.verification_uri_complete)) {
    (void)platform::open_in_browser(*start.verification_uri_complete);
  }

  std::shared_ptr<Account> shared = app.try_state<Account>();
  platform::Result<void> started = platform::fail("the account state is not registered");
  if (shared) {
    started = platform::spawn_thread([shared, &app, code = start.device_code,
                                      attempt = signed_in->attempt, interval = start.interval,
                                      expires_in = start.expires_in] {
      auto peers = website_peers(app, *shared);
      poll_device_token(*shared, *peers, code, attempt, interval, expires_in);
    });
  }
  if (!started) {
    // Nothing would ever pick the approval up: end the attempt the way a cancel does.
    (void)obx_account_cancel(app, account);
    return platform::fail("the sign-in could not wait for the approval: " + started.error());
  }
  return account_status_json(signed_in->waiting);
}

Json obx_account_cancel(platform::App& app, Account& account) {
  if (!account.enabled) return account_status_json(status_snapshot(account));
  auto peers = website_peers(app, account);
  return account_status_json(cancel_sign_in(account, *peers));
}

Json obx_account_sign_out(platform::App& app, Account& account) {
  if (!account.enabled) return account_status_json(status_snapshot(account));
  auto peers = website_peers(app, account);
  return account_status_json(sign_out(account, *peers));
}

Json obx_account_status(platform::App& app, Account& account) {
  StatusRead read = read_status(account);
  AccountStatus s = read.status;
  if (s.state != "unknown" && (s.state != "signed_in" || s.user)) return account_status_json(s);
  auto peers = website_peers(app, account);
  // The store as read for an unknown status, so that its token is not read a second time.
  std::optional<std::optional<std::string>> read_secret;
  if (s.state == "unknown") {
    // Read and stored in one hold of the entry, like every status that tells of the store.
    hold_token_entry(account);
    read_secret = peers->read_secret();
    s = by_secret(*read_secret);
    // Another command may have changed the status meanwhile; its status is the newer one.
    const bool replaced = replace_status_if(account, read.version, s);
    if (replaced) note_published(account, 0, s.state == "signed_in");
    release_token_entry(account);
    if (!replaced) return account_status_json(status_snapshot(account));
    ++read.version;
  }
  if (s.state == "signed_in" && !s.user) {
    const std::optional<std::string> token = read_secret ? *read_secret : peers->read_secret();
    if (!token || !valid_token(*token)) return account_status_json(s);
    auto profile = peers->profile(*token);
    if (!profile) return account_status_json(s);
    s.user = std::move(*profile);
    // The profile counts only while the store still holds its token.
    hold_token_entry(account);
    const bool published =
        peers->read_secret() == token && publish_account_status_if(account, app, read.version, s);
    if (published) note_published(account, 0, true);
    release_token_entry(account);
    if (!published) return account_status_json(status_snapshot(account));
  }
  return account_status_json(s);
}

platform::Result<Json> obx_account_open_device(Account& account) {
  if (!account.enabled) return platform::fail(kOff);
  AccountStatus s = status_snapshot(account);
  if (s.state != "waiting" || !s.code) return platform::fail("no code is waiting");
  if (auto opened = platform::open_in_browser(device_page_url(account.base, *s.code)); !opened) {
    return std::move(opened).take_error();
  }
  return Json(nullptr);
}

}  // namespace obx

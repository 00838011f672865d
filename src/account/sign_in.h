// Device-code sign-in and the other account commands: sign in, cancel, sign out, status and
// the approval page. The commands block on the website and the credential store: run them on
// the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "account/account_state.h"
#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/webview/app.h"

namespace obx {

platform::Result<platform::Json> obx_account_sign_in(platform::App& app, Account& account);
platform::Json obx_account_cancel(platform::App& app, Account& account);
platform::Json obx_account_sign_out(platform::App& app, Account& account);
platform::Json obx_account_status(platform::App& app, Account& account);
platform::Result<platform::Json> obx_account_open_device(Account& account);

// What a sign-in reaches outside the process: the clock, the website, the token's entry in the
// credential store and the windows. The commands use the real ones; tests put fakes in.
class SignInPeers {
 public:
  using Clock = std::chrono::steady_clock;
  struct Answer {
    long status = 0;
    platform::Json body;
  };
  virtual ~SignInPeers() = default;
  virtual Clock::time_point now() = 0;
  // The start of a sign-in: the website's answer to the request for a code, or the client's
  // text when it could not be sent or answered.
  virtual platform::Result<Answer> request_code() = 0;
  // Sleeps until `until`, or less when attempt `number` stops being the current one; gives
  // whether it still is.
  virtual bool sleep_while_current(uint64_t number, Clock::time_point until) = 0;
  // One poll for the token; none on a transport failure.
  virtual std::optional<Answer> poll_token(const std::string& device_code) = 0;
  // The secret of the token's entry as stored, valid or not; none when there is none.
  virtual std::optional<std::string> read_secret() = 0;
  // Stores the token; the store reason when it could not.
  virtual std::optional<std::string> write_token(const std::string& token) = 0;
  virtual void delete_secret() = 0;
  virtual bool revoke(const std::string& token) = 0;
  virtual platform::Result<platform::Json> profile(const std::string& token) = 0;
  virtual void publish(AccountStatus status) = 0;
};

// The website, the desktop's credential store, the clock and the app's windows.
std::unique_ptr<SignInPeers> website_peers(platform::App& app, Account& account);

// The poll thread's work for attempt `attempt`.
void poll_device_token(Account& account, SignInPeers& peers, const std::string& device_code,
                       uint64_t attempt, uint64_t interval, uint64_t expires_in);
// obx_account_cancel's work when sign-in is on: the status it publishes and answers.
AccountStatus cancel_sign_in(Account& account, SignInPeers& peers);
// obx_account_sign_out's work when sign-in is on: the status it answers.
AccountStatus sign_out(Account& account, SignInPeers& peers);
// A token the website refused: taken out of the store, and the signed-out status of `reason` and
// `message` published, unless a sign-in stored a new token since (that one stays, with its
// status). Gives whether it was taken out.
bool drop_refused_token(Account& account, SignInPeers& peers, const std::string& token,
                        std::string reason, std::string message);

// A start answer that gave a device code.
struct StartAnswer {
  std::string device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 600;
  uint64_t interval = 5;  // never 0
};
// A sign-in that got its code: its attempt, the code, and the waiting status it published.
struct StartedSignIn {
  uint64_t attempt = 0;
  StartAnswer start;
  AccountStatus waiting;
};
// obx_account_sign_in's work up to its poll: a new attempt and the website's code. The error
// text when there is none; a refusal by the website publishes its signed-out status too.
platform::Result<StartedSignIn> start_sign_in(Account& account, SignInPeers& peers);

// Pure parts, for tests.

std::optional<StartAnswer> read_start_answer(long status, const platform::Json& body);
// The message of a start that gave no code.
std::string start_refusal_message(const platform::Json& body);

// What one poll answer means.
struct PollStep {
  enum Kind { kAgain, kSignedOut, kToken } kind = kAgain;
  uint64_t interval = 0;  // kAgain: the waiting time from now on
  std::string reason;     // kSignedOut
  std::string message;    // kSignedOut
  std::string token;      // kToken
};
PollStep decide_poll(long status, const platform::Json& body, uint64_t interval);

// Whether the address the website gave may be opened: https on the website's own host and port,
// without user info.
bool may_open_verification(const std::string& base, const std::string& address);
// The approval page for a user code: the code's letters, digits and '-' only.
std::string device_page_url(const std::string& base, const std::string& code);
// The sign-out message when the website could not be told.
std::string sign_out_unreached_message();

uint64_t saturating_add(uint64_t a, uint64_t b);
// `now` plus `seconds`, at most `cap`.
std::chrono::steady_clock::time_point later_by(std::chrono::steady_clock::time_point now,
                                               uint64_t seconds,
                                               std::chrono::steady_clock::time_point cap);

}  // namespace obx

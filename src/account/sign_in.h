// Device-code sign-in and the other account commands: sign in, cancel, sign out, status and
// the approval page. The commands block on the website and the credential store: run them on
// the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_state.h"
#include "platform/app.h"
#include "platform/json.h"
#include "platform/result.h"

namespace obx {

platform::Result<platform::Json> obx_account_sign_in(platform::App& app, Account& account);
platform::Json obx_account_cancel(platform::App& app, Account& account);
platform::Json obx_account_sign_out(platform::App& app, Account& account);
platform::Json obx_account_status(platform::App& app, Account& account);
platform::Result<platform::Json> obx_account_open_device(Account& account);

// Pure parts, for tests.

// A start answer that gave a device code.
struct StartAnswer {
  std::string device_code;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> verification_uri_complete;
  uint64_t expires_in = 600;
  uint64_t interval = 5;  // never 0
};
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

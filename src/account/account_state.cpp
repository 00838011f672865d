/*
 * Keeps the account's status and the state that orders its sign-in attempts, and hands each status
 * to the open pages. make_account fills an Account from the shell and build configuration and the
 * machine's name. Each publish stores the status with a version taken under the status lock, then
 * posts a hook script to the main thread, where take_newer_push drops any push older than one
 * already made. Attempts are numbered under a second lock. claim_token_entry, keep_stored_token,
 * release_token_entry, hold_token_entry and wait_token_entry_free let one holder at a time touch
 * the credential store, waking waiters through attempt_changed.
 */
#include "account/account_state.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/runtime/runtime.h"
#include "platform/webview/page_document.h"

namespace obx {
namespace {

// Because the length is given, an embedded NUL byte also makes the text invalid.
bool valid_utf8(std::string_view s) {
  return g_utf8_validate(s.data(), gssize(s.size()), nullptr);
}

// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Gives null when no earlier character starts at or after `begin`, which ends the walk.
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string_view(begin, size_t(end - begin));
}

template <class T>
platform::Json or_null(const std::optional<T>& v) {
  return v ? platform::Json(*v) : platform::Json();
}

}  // namespace

platform::Json account_status_json(const AccountStatus& s) {
  platform::Json j = platform::Json::object();
  j["state"] = s.state;
  // `user` is already JSON, so it is stored as it is rather than wrapped.
  j["user"] = s.user ? *s.user : platform::Json();
  j["code"] = or_null(s.code);
  j["verificationUri"] = or_null(s.verification_uri);
  j["expiresAt"] = or_null(s.expires_at);
  j["reason"] = or_null(s.reason);
  j["message"] = or_null(s.message);
  return j;
}

// Works on bytes after trimming, so each byte of a non-ASCII character is dropped. For example, "
// my host_01 " gives "myhost01". The cut comes after 40 kept bytes, not 40 input bytes.
std::string clean_device_name(std::string_view raw) {
  std::string out;
  for (char c : trim_unicode(raw)) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == 40) break;
  }
  return out;
}

std::string device_name(const char* computername, const char* hostname,
                        const std::optional<std::string>& etc_hostname) {
  // The first source that is present and valid wins even if cleaning leaves nothing. For example,
  // COMPUTERNAME="__" gives "" without looking at HOSTNAME.
  if (computername && valid_utf8(computername)) return clean_device_name(computername);
  if (hostname && valid_utf8(hostname)) return clean_device_name(hostname);
  if (etc_hostname && valid_utf8(*etc_hostname)) return clean_device_name(*etc_hostname);
  return "";
}

std::shared_ptr<Account> make_account(const ShellConfig& config,
                                      const platform::BuildConfig& build) {
  auto a = std::make_shared<Account>();
  std::string display = config.name.empty() ? build.package.name : config.name;
  std::optional<std::string> etc;
  // The whole file is read, including its trailing newline, which trim_unicode removes.
  if (std::ifstream in("/etc/hostname", std::ios::binary); in)
    etc = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string device = device_name(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"), etc);
  // For example, display "Notes" and device "box1" give "Notes (box1)".
  a->client_name = device.empty() ? display : display + " (" + device + ")";
  // An account left unset in the configuration counts as enabled.
  a->enabled = config.account.value_or(true);
  a->status.state = a->enabled ? "unknown" : "off";
  a->base = kWebsiteBase;
  a->service = build.app_identifier;
  return a;
}

namespace {

// Hands the status to every window whose committed page is one of ours; a popup that went to a
// foreign site gets nothing. Main thread.
void push_to_windows(Account& account, platform::App& app, uint64_t version,
                     const std::string& script) {
  // `pushed` is read and written only here, on the main thread, so it needs no lock.
  if (!take_newer_push(account.pushed, version)) return;
  for (auto& w : app.list_windows()) {
    (void)w.with_native_webview([&](WebKitWebView* view) {
      const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
      // The committed address is checked here. The script checks the page's address again when it
      // runs.
      if (!uri || platform::origin_of(uri).scheme != "ombrix") return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }
}

void push(Account& account, platform::App& app, uint64_t version, const AccountStatus& status) {
  std::string script = account_hook_script(status);
  Account* a = &account;  // lives as long as the program
  platform::App* ap = &app;
  platform::on_main(
      [a, ap, version, script = std::move(script)] { push_to_windows(*a, *ap, version, script); });
}

}  // namespace

std::string account_hook_script(const AccountStatus& status) {
  // The && chain makes the call do nothing on a page that has no hook function.
  return "location.protocol===\"ombrix:\"&&window.__obxDesktopAccount&&"
         "window.__obxDesktopAccount(" +
         account_status_json(status).dump() + ")";
}

bool take_newer_push(uint64_t& pushed, uint64_t version) {
  // An equal version is refused too, so the same push arriving twice is applied once.
  if (version <= pushed) return false;
  pushed = version;
  return true;
}

void publish_account_status(Account& account, platform::App& app, AccountStatus status) {
  uint64_t version;
  {
    std::lock_guard lock(account.status_mutex);
    account.status = status;
    // The version is taken under the same lock as the status, so versions follow the order of
    // stores. The push is made after the lock is released.
    version = ++account.version;
  }
  push(account, app, version, status);
}

void publish_signed_out(Account& account, platform::App& app, std::string reason,
                        std::string message) {
  AccountStatus s;
  s.state = "signed_out";
  s.reason = std::move(reason);
  s.message = std::move(message);
  publish_account_status(account, app, std::move(s));
}

StatusRead read_status(Account& account) {
  std::lock_guard lock(account.status_mutex);
  return {account.status, account.version};
}

// Compare-and-set: a writer that read an older version loses to whoever changed the status since.
bool replace_status_if(Account& account, uint64_t version, AccountStatus status) {
  std::lock_guard lock(account.status_mutex);
  if (account.version != version) return false;
  account.status = std::move(status);
  ++account.version;
  return true;
}

bool publish_account_status_if(Account& account, platform::App& app, uint64_t version,
                               AccountStatus status) {
  uint64_t now;
  {
    std::lock_guard lock(account.status_mutex);
    if (account.version != version) return false;
    account.status = status;
    now = ++account.version;
  }
  push(account, app, now, status);
  return true;
}

AccountStatus status_snapshot(Account& account) {
  std::lock_guard lock(account.status_mutex);
  return account.status;
}

uint64_t next_attempt(Account& account) {
  uint64_t n;
  {
    std::lock_guard lock(account.attempt_mutex);
    // Numbers start at 1, which leaves 0 free to mean "no attempt" in `storing` and
    // `published_by`.
    n = ++account.attempt;
  }
  // A superseded poll ends now instead of sleeping out its interval.
  account.attempt_changed.notify_all();
  return n;
}

bool is_current_attempt(Account& account, uint64_t number) {
  std::lock_guard lock(account.attempt_mutex);
  return account.attempt == number;
}

namespace {

// Waits, with the attempt lock held, until `done` holds, counted among the store's waiters.
template <class Done>
void wait_for_entry(std::unique_lock<std::mutex>& lock, Account& account, Done done) {
  ++account.store_waiters;
  account.attempt_changed.wait(lock, done);
  --account.store_waiters;
}

}  // namespace

bool claim_token_entry(Account& account, uint64_t number) {
  std::unique_lock lock(account.attempt_mutex);
  // Wakes when the entry is free or when the attempt has been superseded. next_attempt's notify
  // brings about the second case.
  wait_for_entry(lock, account, [&] { return account.storing == 0 || account.attempt != number; });
  if (account.attempt != number) return false;
  account.storing = number;
  return true;
}

bool keep_stored_token(Account& account, uint64_t number) {
  bool current;
  {
    std::lock_guard lock(account.attempt_mutex);
    current = account.attempt == number;
    // A superseded attempt keeps the entry, so it can take its own token out again before calling
    // release_token_entry.
    if (current) account.storing = 0;
  }
  if (current) account.attempt_changed.notify_all();
  return current;
}

void release_token_entry(Account& account) {
  {
    std::lock_guard lock(account.attempt_mutex);
    account.storing = 0;
  }
  account.attempt_changed.notify_all();
}

void hold_token_entry(Account& account) {
  std::unique_lock lock(account.attempt_mutex);
  wait_for_entry(lock, account, [&] { return account.storing == 0; });
  // The largest number marks a holder that acts for no attempt. Waiters wait for it as they would
  // for any other holder.
  account.storing = std::numeric_limits<uint64_t>::max();
}

void wait_token_entry_free(Account& account) {
  std::unique_lock lock(account.attempt_mutex);
  wait_for_entry(lock, account, [&] { return account.storing == 0; });
}

void note_published(Account& account, uint64_t by, bool signed_in) {
  std::lock_guard lock(account.attempt_mutex);
  account.published_by = by;
  account.published_signed_in = signed_in;
}

bool newer_status_stands(Account& account, uint64_t number) {
  std::lock_guard lock(account.attempt_mutex);
  // The comparison is strict: a status from the same or an older attempt does not stand. One
  // published for no attempt (0) stands against none.
  return account.published_by > number && !account.published_signed_in;
}

bool wait_while_current(Account& account, uint64_t number,
                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(account.attempt_mutex);
  // The predicate covers spurious wakes, and the wait also returns as soon as next_attempt
  // notifies a change.
  account.attempt_changed.wait_until(lock, deadline, [&] { return account.attempt != number; });
  return account.attempt == number;
}

}  // namespace obx

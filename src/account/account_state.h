// The account's managed state and the status record pages see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "main/shell_config.h"
#include "platform/base/build_config.h"
#include "platform/base/json.h"
#include "platform/webview/app.h"

namespace obx {

// The service's website; the shell always speaks https to it.
inline constexpr char kWebsiteHost[] = "app.ombrix.example";
inline constexpr char kWebsiteBase[] = "https://app.ombrix.example";

struct AccountStatus {
  std::string state;  // "unknown", "off", "signed_out", "waiting", "signed_in"
  std::optional<platform::Json> user;
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<uint64_t> expires_at;
  std::optional<std::string> reason;
  std::optional<std::string> message;

  bool operator==(const AccountStatus&) const = default;
};

// The compact JSON form, all seven keys in order, none as null.
platform::Json account_status_json(const AccountStatus& status);

struct Account {
  std::string base;
  std::string service;
  std::string client_name;
  bool enabled = true;

  std::mutex status_mutex;
  AccountStatus status;
  // Counts every change of `status`, under the status lock: pushes carry it so that a window
  // never ends up with an older status than the stored one, and a reader can replace only the
  // status it read.
  uint64_t version = 0;
  // The newest version handed to the windows. Main thread only.
  uint64_t pushed = 0;

  std::mutex attempt_mutex;
  std::condition_variable attempt_changed;
  uint64_t attempt = 0;
  // Under the attempt lock: who holds the token's entry, to change or read the credential store
  // and publish what it did or found (0: none; an attempt's number: that attempt's poll; the
  // largest number: a command or a cloud request), and how many threads wait for it.
  uint64_t storing = 0;
  unsigned store_waiters = 0;
  // Under the attempt lock: the attempt whose command or poll published the current status (0
  // for one that acts for no attempt, such as a cloud request), and whether that status says
  // signed in. Every status is published while the token's entry is held, so these follow the
  // order of the statuses.
  uint64_t published_by = 0;
  bool published_signed_in = false;
};

// The device name from COMPUTERNAME, HOSTNAME or the content of /etc/hostname (the first that
// gives valid UTF-8), trimmed, filtered to ASCII letters, digits, '-' and '.', and cut at 40.
std::string device_name(const char* computername, const char* hostname,
                        const std::optional<std::string>& etc_hostname);
std::string clean_device_name(std::string_view raw);

std::shared_ptr<Account> make_account(const ShellConfig& config,
                                      const platform::BuildConfig& build);

// Stores the status and pushes it to the page of every open window that shows an ombrix page.
// Any thread; the pushes are made on the main thread, and one overtaken by a newer push is
// dropped there.
void publish_account_status(Account& account, platform::App& app, AccountStatus status);
// A status of state "signed_out" with `reason` and `message` and nothing else.
void publish_signed_out(Account& account, platform::App& app, std::string reason,
                        std::string message);
AccountStatus status_snapshot(Account& account);

// A status together with the version it had when read.
struct StatusRead {
  AccountStatus status;
  uint64_t version;
};
StatusRead read_status(Account& account);
// Stores `status` without pushing it, only when the stored status is still the version read;
// gives whether it did.
bool replace_status_if(Account& account, uint64_t version, AccountStatus status);
// publish_account_status, only when the stored status is still the version read.
bool publish_account_status_if(Account& account, platform::App& app, uint64_t version,
                               AccountStatus status);

uint64_t next_attempt(Account& account);
bool is_current_attempt(Account& account, uint64_t number);
// Waits until `deadline` or until attempt `number` is no longer the current one, whichever
// comes first; gives whether it is still current.
bool wait_while_current(Account& account, uint64_t number,
                        std::chrono::steady_clock::time_point deadline);

// The token's entry for the poll of attempt `number`, taken once no one else holds it: one poll
// at a time writes or removes a new token, so a superseded poll taking its own token out again
// never meets a newer one. False, with nothing taken, when the attempt is not current.
bool claim_token_entry(Account& account, uint64_t number);
// After the claimed write: whether `number` is still current. If it is, the entry is given back
// at once; if not, it stays claimed until release_token_entry.
bool keep_stored_token(Account& account, uint64_t number);
void release_token_entry(Account& account);
// Takes the token's entry whatever the current attempt, once no one else holds it; for a
// command that reads or empties the store and publishes what it found, so that it never meets a
// sign-in's store half way and its status is not overtaken by an older one.
void hold_token_entry(Account& account);
// Waits until no one holds the token's entry, so that the store is read as it will stay.
void wait_token_entry_free(Account& account);

// Notes who publishes the status about to be published; the caller holds the token's entry.
void note_published(Account& account, uint64_t by, bool signed_in);
// Whether the current status came from an attempt newer than `number` and does not say signed
// in: a status such a newer attempt stands by, which an older one must not overwrite.
bool newer_status_stands(Account& account, uint64_t number);

// The hook call for a status. It also checks the page's own address, so a document that took the
// window's place since the check made before sending it gets nothing.
std::string account_hook_script(const AccountStatus& status);
// Whether a push of `version` is newer than the newest one pushed; if so it becomes that one.
bool take_newer_push(uint64_t& pushed, uint64_t version);

}  // namespace obx

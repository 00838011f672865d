// The account's managed state and the status record pages see.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "main/shell_config.h"
#include "platform/app.h"
#include "platform/build_config.h"
#include "platform/json.h"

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
  std::mutex attempt_mutex;
  uint64_t attempt = 0;
};

// The device name from COMPUTERNAME, HOSTNAME or the content of /etc/hostname (the first that
// gives valid UTF-8), trimmed, filtered to ASCII letters, digits, '-' and '.', and cut at 40.
std::string device_name(const char* computername, const char* hostname,
                        const std::optional<std::string>& etc_hostname);
std::string clean_device_name(std::string_view raw);

std::shared_ptr<Account> make_account(const ShellConfig& config,
                                      const platform::BuildConfig& build);

// Stores the status and pushes it to every open window's page.
void publish_account_status(Account& account, platform::App& app, AccountStatus status);
AccountStatus status_snapshot(Account& account);
uint64_t next_attempt(Account& account);
bool is_current_attempt(Account& account, uint64_t number);

}  // namespace obx

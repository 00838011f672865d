// The desktop's credential store (the Secret Service, through libsecret): one secret text per
// entry, addressed by a service name and an account name, kept in the default collection.
//
// Every call talks to the store over D-Bus and blocks until it answers: call these off the main
// thread and under no lock.
#pragma once

#include <string>

#include "platform/base/result.h"

namespace platform {

struct CredentialEntry {
  std::string service;
  std::string account;
};

// An entry for the two names; refuses names the store cannot hold (empty or not UTF-8). Does not
// reach the store.
Result<CredentialEntry> credential_open(const std::string& service, const std::string& account);
// The stored secret; a failure when none is stored, the store cannot be reached or refuses, or
// the secret is not UTF-8 text.
Result<std::string> credential_read(const CredentialEntry& entry);
// Stores `secret`, replacing an earlier one.
Result<void> credential_write(const CredentialEntry& entry, const std::string& secret);
// Removes the secret; a failure when none was stored or the store cannot be reached.
Result<void> credential_delete(const CredentialEntry& entry);

}  // namespace platform

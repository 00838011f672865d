/*
 * Entries are checked for non-empty UTF-8 names, then read, written or cleared through libsecret's
 * blocking calls. Each call matches on the service and account attributes of one static schema and
 * first asserts it is not on the main thread. A GError becomes the failure text and is freed on
 * the way.
 */
#include "platform/credentials/credential_store.h"

#include <libsecret/secret.h>

#include "platform/runtime/runtime.h"

namespace platform {
namespace {

const SecretSchema* schema() {
  // Built once; the attribute list ends at the entry with a null name.
  static const SecretSchema s = {
      "org.ombrix.desktop.Credential",
      // Entries made by other tools (secret-tool) carry no schema name: match by attributes.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

bool utf8(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

std::string error_text(GError* error, const char* fallback) {
  // An error with no message or an empty one gives the fallback text; the error is freed here, so
  // callers must not touch it afterwards.
  std::string text = error && error->message && *error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<CredentialEntry> credential_open(const std::string& service, const std::string& account) {
  if (service.empty() || account.empty()) return fail("an entry needs a service and an account");
  if (!utf8(service) || !utf8(account)) return fail("entry names must be UTF-8 text");
  return CredentialEntry{service, account};
}

Result<std::string> credential_read(const CredentialEntry& entry) {
  assert_main_thread_not("credential_read");
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                          entry.service.c_str(), "account",
                                                          entry.account.c_str(), nullptr);
  // The error is checked first, and a value that came with it is still released.
  if (error) {
    if (value) secret_value_unref(value);
    return fail(error_text(error, "the store refused the lookup"));
  }
  if (!value) return fail("no secret is stored");
  gsize size = 0;
  const gchar* data = secret_value_get(value, &size);
  // A null data pointer yields an empty secret rather than a crash.
  std::string secret(data ? data : "", data ? size : 0);
  secret_value_unref(value);
  // Entries written by other tools may hold arbitrary bytes.
  if (!utf8(secret)) return fail("the stored secret is not UTF-8 text");
  return secret;
}

Result<void> credential_write(const CredentialEntry& entry, const std::string& secret) {
  assert_main_thread_not("credential_write");
  // NUL is refused because the secret is passed as a C string and would be cut at the first NUL.
  if (!utf8(secret) || secret.find('\0') != std::string::npos) {
    return fail("the secret is not UTF-8 text");
  }
  // For service "mail" and account "me" the label reads "me sign-in (mail)".
  std::string label = entry.account + " sign-in (" + entry.service + ")";
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
      "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  if (!stored || error) return fail(error_text(error, "the store refused the secret"));
  return {};
}

Result<void> credential_delete(const CredentialEntry& entry) {
  assert_main_thread_not("credential_delete");
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                 "account", entry.account.c_str(), nullptr);
  if (error) return fail(error_text(error, "the store refused the removal"));
  // Clearing reports false with no error when no entry matched.
  if (!removed) return fail("no secret is stored");
  return {};
}

}  // namespace platform

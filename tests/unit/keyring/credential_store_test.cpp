/*
 * Runs credential_open, credential_write, credential_read and credential_delete against the
 * session's libsecret store under the service "org.example.test", each test with its own account
 * names so entries do not collide. Two tests seed entries directly through libsecret: one checks
 * that reads find entries written without this code's schema, the other that secrets which are not
 * text are refused. NoStore expects every call to fail, so it passes only where no secret store
 * answers, whereas the Keyring tests need one.
 */
#include "platform/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

using namespace platform;

namespace {

// EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
CredentialEntry entry(const std::string& account) {
  auto e = credential_open("org.example.test", account);
  EXPECT_TRUE(e) << e.error();
  return *e;
}

TEST(CredentialOpen, RefusesNamesTheStoreCannotHold) {
  EXPECT_TRUE(credential_open("org.example.test", "app.example"));
  EXPECT_FALSE(credential_open("", "app.example"));
  EXPECT_FALSE(credential_open("org.example.test", ""));
  // An account that is not valid UTF-8 is refused, like an empty service or account.
  EXPECT_FALSE(credential_open("org.example.test", "bad\xff"));
}

TEST(Keyring, WritesReplacesReadsAndDeletes) {
  CredentialEntry a = entry("a.example");
  CredentialEntry b = entry("b.example");
  ASSERT_TRUE(credential_write(a, "obx_first"));
  ASSERT_TRUE(credential_write(b, "obx_other"));
  // A second write to a replaces its secret rather than adding an entry; the read below must see
  // the latest text, multibyte characters included.
  ASSERT_TRUE(credential_write(a, "obx_second ünïcode"));
  auto read = credential_read(a);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "obx_second ünïcode");
  EXPECT_EQ(credential_read(b).value(), "obx_other");

  ASSERT_TRUE(credential_delete(a));
  auto gone = credential_read(a);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no secret is stored");
  // Deleting what is already gone reports failure.
  EXPECT_FALSE(credential_delete(a));
  // The other account's entry is untouched.
  EXPECT_EQ(credential_read(b).value(), "obx_other");
  ASSERT_TRUE(credential_delete(b));
}

TEST(Keyring, FindsAnEntryMadeWithoutOurSchemaName) {
  // As secret-tool stores it: only the two attributes.
  static const SecretSchema plain = {"org.example.Plain",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GError* error = nullptr;
  // The entry goes in under another schema name with only the service and account attributes;
  // reading it back shows that lookups do not depend on the schema name.
  ASSERT_TRUE(secret_password_store_sync(&plain, SECRET_COLLECTION_DEFAULT, "seeded", "obx_seed",
                                         nullptr, &error, "service", "org.example.test", "account",
                                         "seeded.example", nullptr))
      << (error ? error->message : "");
  EXPECT_EQ(credential_read(entry("seeded.example")).value(), "obx_seed");
  ASSERT_TRUE(credential_delete(entry("seeded.example")));
}

TEST(Keyring, RefusesASecretThatIsNotText) {
  CredentialEntry e = entry("binary.example");
  static const SecretSchema plain = {"org.example.Plain",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  // Six bytes, "obx_" plus two bytes that are not UTF-8, stored as a binary value so the secret
  // cannot be read as text.
  SecretValue* value = secret_value_new("obx_\xff\xfe", 6, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(&plain, SECRET_COLLECTION_DEFAULT, "binary", value,
                                                nullptr, &error, "service", "org.example.test",
                                                "account", "binary.example", nullptr))
      << (error ? error->message : "");
  secret_value_unref(value);
  auto read = credential_read(e);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "the stored secret is not UTF-8 text");
  // Writing a secret that is not UTF-8 is refused as well.
  EXPECT_FALSE(credential_write(e, "obx_\xff"));
  ASSERT_TRUE(credential_delete(e));
}

TEST(NoStore, EveryCallFailsWithAText) {
  CredentialEntry e = entry("app.example");
  auto w = credential_write(e, "obx_token");
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().empty());
  EXPECT_FALSE(credential_read(e));
  EXPECT_FALSE(credential_delete(e));
}

}  // namespace

// The website client's settings, the profile and revocation calls, and the token's entry in the
// credential store. Every call blocks: use them off the main thread, under no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.h"
#include "platform/base/result.h"
#include "platform/credentials/credential_store.h"
#include "platform/http/http_client.h"

namespace obx {

// Shared with the website: every token it hands out begins with these four characters.
inline constexpr char kTokenPrefix[] = "obx_";

// A token that may go into a request header: printable ASCII without blanks, nothing else.
bool token_bytes_ok(std::string_view token);
// A stored token: at least four characters, the prefix, and token_bytes_ok.
bool valid_token(std::string_view token);

// The user agent of the website calls: the product family's word, "-desktop/" and `version`.
std::string site_user_agent(std::string_view version);

// A new client with the website's settings (the user agent names the shell's own version, 60 s
// for a whole call, the proxy from the environment, at most 10 redirects, a 64 KiB header block).
platform::HttpClient site_client();
platform::HttpRequest site_request(const std::string& method, const std::string& url);
// `Authorization` for a token.
platform::HttpHeader bearer(const std::string& token);

// {"name", "email"} of the user in a profile answer's body; null where a key is missing.
platform::Json profile_from_body(const platform::Json& body);
// "401 Unauthorized" and the like.
std::string status_text(const platform::HttpResponse& response);

platform::Result<platform::Json> fetch_profile(const std::string& base, const std::string& token);
// Whether the website has let the token go (or no longer knew it).
bool revoke_token(const std::string& base, const std::string& token);
bool revocation_accepted(long status);

std::optional<platform::CredentialEntry> credential_entry(const std::string& service);
std::optional<std::string> load_token(const std::string& service);
void delete_token(const std::string& service);

}  // namespace obx

/*
 * Builds website requests with fixed client settings, sends the profile fetch and token revocation
 * with a bearer header, and reads or deletes the token's entry in the credential store. The entry
 * is opened by the caller's service name and the website host. Every path that puts a token into a
 * header first checks it with token_bytes_ok, so a token with a control byte or blank gives a
 * failure without a request being made.
 */
#include "account/website.h"

#include "account/account_state.h"
#include "build_constants.h"

namespace obx {

using platform::Json;

bool token_bytes_ok(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    // A token with a trailing newline or an inner space fails here.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool valid_token(std::string_view token) {
  // The length test never decides alone: "obx_" itself passes, being exactly the four-character
  // prefix.
  return token.size() >= 4 && token.starts_with(kTokenPrefix) && token_bytes_ok(token);
}

std::string site_user_agent(std::string_view version) {
  return "Ombrix-desktop/" + std::string(version);
}

platform::HttpClient site_client() {
  platform::HttpOptions o;
  o.user_agent = site_user_agent(kShellVersion);
  o.total_timeout = std::chrono::seconds(60);
  o.max_redirects = 10;
  o.header_block_cap = 64 * 1024;
  return platform::HttpClient(std::move(o));
}

platform::HttpRequest site_request(const std::string& method, const std::string& url) {
  platform::HttpRequest r;
  r.method = method;
  r.url = url;
  return r;
}

platform::HttpHeader bearer(const std::string& token) {
  return {"Authorization", "Bearer " + token};
}

Json profile_from_body(const Json& body) {
  // Returns null for a non-object or a missing key instead of throwing, so the chained lookup
  // below is null at any missing level: a body of {"data":[]} gives a name and an email of null.
  auto at = [](const Json& v, const char* key) -> Json {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? Json(nullptr) : *it;
  };
  Json user = at(at(body, "data"), "user");
  Json profile = Json::object();
  profile["name"] = at(user, "name");
  profile["email"] = at(user, "email");
  return profile;
}

std::string status_text(const platform::HttpResponse& response) {
  std::string text = std::to_string(response.status());
  if (!response.reason().empty()) text += " " + response.reason();
  return text;
}

platform::Result<Json> fetch_profile(const std::string& base, const std::string& token) {
  if (!token_bytes_ok(token)) return platform::fail("the token cannot be sent");
  platform::HttpClient client = site_client();
  platform::HttpRequest r = site_request("GET", base + "/api/v1/me");
  r.headers.push_back(bearer(token));
  auto answer = platform::http_request(client, std::move(r));
  if (!answer) return std::move(answer).take_error();
  // Any other status, 404 for one, gives text such as "404 Not Found" and leaves the body unread.
  if (answer->status() != 200) return platform::fail(status_text(*answer));
  return profile_from_body(platform::read_json_body(*answer));
}

bool revocation_accepted(long status) {
  // 204 and 200 give true, as does 401; 404 and 500 give false.
  return status < 300 || status == 401;
}

bool revoke_token(const std::string& base, const std::string& token) {
  if (!token_bytes_ok(token)) return false;
  platform::HttpClient client = site_client();
  platform::HttpRequest r = site_request("POST", base + "/api/v1/logout");
  r.headers.push_back(bearer(token));
  r.body = std::string();
  auto answer = platform::http_request(client, std::move(r));
  // A transport failure counts as not revoked.
  return answer && revocation_accepted(answer->status());
}

std::optional<platform::CredentialEntry> credential_entry(const std::string& service) {
  auto entry = platform::credential_open(service, kWebsiteHost);
  if (!entry) return std::nullopt;
  return *entry;
}

std::optional<std::string> load_token(const std::string& service) {
  auto entry = credential_entry(service);
  if (!entry) return std::nullopt;
  auto secret = platform::credential_read(*entry);
  // An unreadable entry and a stored secret that fails valid_token both give none, so callers see
  // both as no token.
  if (!secret || !valid_token(*secret)) return std::nullopt;
  return *secret;
}

void delete_token(const std::string& service) {
  // A missing entry does nothing, and a failed delete is ignored.
  if (auto entry = credential_entry(service)) (void)platform::credential_delete(*entry);
}

}  // namespace obx

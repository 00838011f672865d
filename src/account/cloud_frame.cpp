/*
 * Network-free rules of the cloud proxy, with no state of their own. read_cloud_ask turns the
 * page's x-obx request headers into a CloudAsk, using find_request_header, header_text and the
 * path rule. forwarded_headers and frame_head build the head of the answer frame. is_token_error
 * and same_origin together decide whether a 401 answer means the stored token was refused.
 */
#include "account/cloud_frame.h"

#include <algorithm>
#include <array>

#include "platform/base/ascii.h"
#include "platform/base/url.h"

namespace obx {
namespace {

// substr clamps to the text's length, so a prefix longer than the text simply compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Compared with ascii_iequals, so these lower-case names match an answer header in any case.
constexpr std::array<std::string_view, 4> kForwarded = {"content-type", "retry-after",
                                                        "x-ombrix-sha256", "x-ombrix-version"};

constexpr std::array<std::string_view, 4> kTokenErrors = {"token_revoked", "token_expired",
                                                          "invalid_token", "account_inactive"};

}  // namespace

std::optional<std::string> header_text(std::string_view value) {
  // Tab is the only control byte allowed; DEL, any byte above 0x7E and any UTF-8 byte reject the
  // whole value. Example: "a\tb" passes, "a\nb" gives nullopt.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_request_header(const HeaderList& headers, std::string_view name) {
  // The first matching pair wins, so later values of a repeated header are ignored.
  for (const auto& [key, value] : headers)
    if (platform::ascii_iequals(key, name)) return value;
  return std::nullopt;
}

bool is_visible_path(std::string_view path) {
  // Example: "/api/v1/me" and "/api/v1/me?x=1" pass this test, "/api/v1/meta" does not, and
  // "/api/v1/sync/" alone passes.
  const bool place = path == "/api/v1/me" || starts_with(path, "/api/v1/me?") ||
                     starts_with(path, "/api/v1/sync/");
  if (!place) return false;
  // Any "..", even inside a name, fails. Percent-escaped dots, slashes and backslashes are found
  // after lower-casing, so "%2E" fails like "%2e".
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find_first_of("#\\") != std::string_view::npos) return false;
  const std::string folded = platform::ascii_lowercase(path);
  for (std::string_view escape : {"%2e", "%2f", "%5c"})
    if (folded.find(escape) != std::string::npos) return false;
  // Last, every byte must be printable ASCII other than space, so a space, tab or non-ASCII byte
  // fails.
  return std::all_of(path.begin(), path.end(), [](char c) { return c >= '!' && c <= '~'; });
}

platform::Result<CloudAsk> read_cloud_ask(const HeaderList& headers) {
  CloudAsk ask;
  auto method = find_request_header(headers, "x-obx-method");
  // A method header with unusable bytes falls back to GET, just like an absent one. Upper-casing
  // then turns "post" into POST.
  std::optional<std::string> usable = method ? header_text(*method) : std::nullopt;
  ask.method = usable ? *usable : "GET";
  ask.method = platform::ascii_uppercase(ask.method);
  auto path = find_request_header(headers, "x-obx-path");
  std::optional<std::string> usable_path = path ? header_text(*path) : std::nullopt;
  // Unlike the method, the path has no default: absent and unusable both give "missing path".
  if (!usable_path) return platform::fail("missing path");
  if (!is_visible_path(*usable_path)) return platform::fail("not_allowed: only the sync API");
  ask.path = std::move(*usable_path);
  auto type = find_request_header(headers, "x-obx-content-type");
  // A content type that fails header_text leaves content_type empty instead of failing the
  // request.
  if (type) ask.content_type = header_text(*type);
  return ask;
}

platform::Json forwarded_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  // Looked up in ascending order, so the object's text has its keys in that order.
  platform::Json out = platform::Json::object();
  for (std::string_view name : kForwarded) {
    for (const auto& [key, value] : headers) {
      if (!platform::ascii_iequals(key, name)) continue;
      // The break stops at the first matching header even when its value fails header_text, so a
      // later valid duplicate is never used.
      if (auto text = header_text(value)) out[std::string(name)] = *text;
      break;
    }
  }
  return out;
}

std::string frame_head(uint16_t status, std::string_view header_json) {
  // Example: status 200 with 17 bytes of header text gives the bytes 00 C8 00 00 00 11 followed by
  // the text.
  const auto n = static_cast<uint32_t>(header_json.size());
  std::string head;
  head.reserve(6 + header_json.size());
  head.push_back(static_cast<char>(status >> 8));
  head.push_back(static_cast<char>(status & 0xFF));
  for (int shift = 24; shift >= 0; shift -= 8)
    head.push_back(static_cast<char>((n >> shift) & 0xFF));
  head.append(header_json);
  return head;
}

bool is_token_error(long status, std::string_view body) {
  if (status != 401) return false;
  // Parsed without exceptions. Malformed text comes back discarded and counts as no token error,
  // as does a missing or non-string code.
  platform::Json parsed = platform::Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  auto code = parsed.find("code");
  if (code == parsed.end() || !code->is_string()) return false;
  const auto& text = code->get_ref<const std::string&>();
  return std::find(kTokenErrors.begin(), kTokenErrors.end(), text) != kTokenErrors.end();
}

bool same_origin(std::string_view url, std::string_view base) {
  auto a = platform::parse_url(url);
  auto b = platform::parse_url(base);
  // If either URL cannot be parsed, the two are never the same origin.
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace obx

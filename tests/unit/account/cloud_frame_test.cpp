/*
 * Tests the checks that stand between a page and the cloud API. A request's headers are read into
 * a method, path and content type, the path is checked against an allow list, and the answer's
 * status and chosen headers are packed into a frame head in front of the body. A 401 answer is
 * told apart as a sign-out cause, and addresses are compared with the website base by origin. The
 * tables give each accepted and refused shape side by side, so that a change to a rule shows up as
 * a named case.
 */
#include "account/cloud_frame.h"

#include <gtest/gtest.h>

#include "account/account_state.h"

namespace obx {
namespace {

// Only "/api/v1/me" with an optional query, or anything under "/api/v1/sync/", passes. A dot pair
// anywhere, encoded dots, slashes or backslashes, a fragment, whitespace, control bytes and
// non-ASCII bytes are refused. "%41" passes, and so does a query that names another path.
TEST(IsVisiblePath, AllowsTheProfileAndTheSyncApiOnly) {
  struct Case {
    std::string_view path;
    bool allowed;
  };
  const Case cases[] = {
      {"/api/v1/me", true},
      {"/api/v1/me?fields=name", true},
      {"/api/v1/sync/", true},
      {"/api/v1/sync/drawings/42?since=7&x=%41", true},
      {"/api/v1/me/", false},
      {"/api/v1/mex", false},
      {"/api/v1/sync", false},
      {"/api/v1/logout", false},
      {"", false},
      {"api/v1/sync/", false},
      {"/API/v1/sync/", false},
      {"/api/v1/sync/../logout", false},
      {"/api/v1/sync/a..b", false},
      {"/api/v1/sync/%2e%2e/logout", false},
      {"/api/v1/sync/%2E", false},
      {"/api/v1/sync/a%2fb", false},
      {"/api/v1/sync/a%2Fb", false},
      {"/api/v1/sync/a%5cb", false},
      {"/api/v1/sync/a%5Cb", false},
      {"/api/v1/sync/a#b", false},
      {"/api/v1/sync/a\\b", false},
      {"/api/v1/sync/a b", false},
      {"/api/v1/sync/a\tb", false},
      {"/api/v1/sync/caf\xC3\xA9", false},
      {"/api/v1/me?q=\x7F", false},
      {"/api/v1/me?next=/api/v1/logout", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_visible_path(c.path), c.allowed) << c.path;
}

// Header names match in any case. An empty method stays empty, while one with non-ASCII or a
// newline falls back to GET.
TEST(ReadCloudAsk, MethodPathAndContentTypeUnderTheByteRule) {
  struct Case {
    HeaderList headers;
    // Holds the exact error text that read_cloud_ask must return.
    std::string error;  // empty: allowed
    std::string method;
    std::optional<std::string> content_type;
  };
  // Every accepted case must give back this path unchanged.
  const std::string sync = "/api/v1/sync/x";
  const Case cases[] = {
      {{{"x-obx-path", sync}}, "", "GET", std::nullopt},
      {{{"X-OBX-Method", "post"}, {"X-Obx-Path", sync}}, "", "POST", std::nullopt},
      {{{"x-obx-method", "put"}, {"x-obx-path", sync}}, "", "PUT", std::nullopt},
      {{{"x-obx-method", ""}, {"x-obx-path", sync}}, "", "", std::nullopt},
      {{{"x-obx-method", "po\xC3\xA9st"}, {"x-obx-path", sync}}, "", "GET", std::nullopt},
      {{{"x-obx-method", "po\nst"}, {"x-obx-path", sync}}, "", "GET", std::nullopt},
      {{{"x-obx-path", sync}, {"x-obx-content-type", "text/plain;\tcharset=utf-8"}},
       "",
       "GET",
       "text/plain;\tcharset=utf-8"},
      {{{"x-obx-path", sync}, {"x-obx-content-type", ""}}, "", "GET", ""},
      {{{"x-obx-path", sync}, {"x-obx-content-type", "text/\x01plain"}}, "", "GET", std::nullopt},
      {{}, "missing path", "", std::nullopt},
      {{{"x-obx-method", "put"}}, "missing path", "", std::nullopt},
      {{{"x-obx-path", "/api/v1/sync/\xC3\xA9"}}, "missing path", "", std::nullopt},
      {{{"x-obx-path", ""}}, "not_allowed: only the sync API", "", std::nullopt},
      {{{"x-obx-path", "/api/v1/logout"}}, "not_allowed: only the sync API", "", std::nullopt},
      // A blank passes the header's byte rule, not the path rule.
      {{{"x-obx-path", "/api/v1/sync/a b"}}, "not_allowed: only the sync API", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ask = read_cloud_ask(c.headers);
    // A refused case checks the error text only, then moves on to the next case.
    if (!c.error.empty()) {
      ASSERT_FALSE(ask) << c.error;
      EXPECT_EQ(ask.error(), c.error);
      continue;
    }
    ASSERT_TRUE(ask) << ask.error();
    EXPECT_EQ(ask->method, c.method);
    EXPECT_EQ(ask->path, sync);
    EXPECT_EQ(ask->content_type, c.content_type);
  }
}

// Only content-type, x-ombrix-sha256 and x-ombrix-version survive here. Keys are lower-cased and
// sorted, and the first Content-Type wins over the later "text/plain". The é value drops
// retry-after, the tab in the sha value is allowed, and Set-Cookie and Authorization never pass.
TEST(ForwardedHeaders, FourNamesFirstValueAscendingKeysPrintableOnly) {
  std::vector<std::pair<std::string, std::string>> answer = {
      {"X-Ombrix-Version", "17"},       {"Set-Cookie", "s=1"},
      {"Retry-After", "\xC3\xA9"},      {"Content-Type", "application/json; charset=utf-8"},
      {"content-type", "text/plain"},   {"X-OMBRIX-SHA256", "ab\tcd"},
      {"Authorization", "Bearer leak"},
  };
  EXPECT_EQ(forwarded_headers(answer).dump(),
            R"({"content-type":"application/json; charset=utf-8","x-ombrix-sha256":"ab\tcd",)"
            R"("x-ombrix-version":"17"})");
  EXPECT_EQ(forwarded_headers({}).dump(), "{}");
  // A first value that fails the byte rule is left out; a later one does not stand in for it.
  EXPECT_EQ(forwarded_headers({{"retry-after", "1\r"}, {"retry-after", "2"}}).dump(), "{}");
}

// The head is 2 bytes of status and 4 bytes of text length, both big-endian, followed by the text.
TEST(FrameHead, BigEndianStatusAndLengthThenTheText) {
  const std::string json = R"({"content-type":"application/json; charset=utf-8"})";
  const std::string head = frame_head(200, json);
  ASSERT_EQ(head.size(), 6 + json.size());
  // 200 is 0x00C8, and the JSON is 50 bytes, which gives 0x00000032.
  EXPECT_EQ(head.substr(0, 6), std::string("\x00\xC8\x00\x00\x00\x32", 6));
  EXPECT_EQ(head.substr(6), json);
  EXPECT_EQ(frame_head(65535, "{}"), std::string("\xFF\xFF\x00\x00\x00\x02{}", 8));
  // 401 is 0x0191, and a length of 0x10203 (66051) fills three of the four length bytes.
  EXPECT_EQ(frame_head(401, std::string(0x10203, 'x')).substr(0, 6),
            std::string("\x01\x91\x00\x01\x02\x03", 6));
}

// The body must be a JSON object whose top-level "code" string is one of the four exact,
// case-sensitive codes. Whitespace around the object is fine, while arrays, nested codes, bare
// strings and broken JSON are not.
TEST(IsTokenError, OnlyA401WithOneOfTheFourCodes) {
  struct Case {
    long status;
    std::string_view body;
    bool sign_out;
  };
  const Case cases[] = {
      {401, R"({"code":"token_expired"})", true},
      {401, R"({"code":"token_revoked","message":"gone"})", true},
      {401, R"({"code":"invalid_token"})", true},
      {401, R"( {"code":"account_inactive"} )", true},
      {403, R"({"code":"token_expired"})", false},
      {400, R"({"code":"invalid_token"})", false},
      {401, R"({"code":"Token_Expired"})", false},
      {401, R"({"code":"rate_limited"})", false},
      {401, R"({"error":{"code":"token_expired"}})", false},
      {401, R"(["token_expired"])", false},
      {401, R"({"code":["token_expired"]})", false},
      {401, R"("token_expired")", false},
      {401, "token_expired", false},
      {401, R"({"code":"token_expired")", false},
      {401, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_token_error(c.status, c.body), c.sign_out) << c.status << " " << c.body;
}

// The host matches in any case, and ":443" counts as the default port for https. Another scheme or
// port, a longer host that only starts with the base host, and unparseable text all differ.
TEST(SameOrigin, SchemeHostAndPortOfTheBase) {
  const std::string base = kWebsiteBase;
  struct Case {
    std::string_view url;
    bool same;
  };
  const Case cases[] = {
      {"https://app.ombrix.example/api/v1/me", true},
      {"https://APP.ombrix.example:443/api/v1/sync/x", true},
      {"https://app.ombrix.example:8443/api/v1/me", false},
      {"http://app.ombrix.example/api/v1/me", false},
      {"https://other.ombrix.example/api/v1/me", false},
      {"https://app.ombrix.example.evil.test/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, base), c.same) << c.url;
}

}  // namespace
}  // namespace obx

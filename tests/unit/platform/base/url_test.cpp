/*
 * Tests parse_url, resolve_url and raw_uri_path. parse_url splits an absolute address into scheme,
 * optional host, optional port, path, query and fragment, normalizing as the URL Standard does.
 * text() serializes the result, and each case checks every part and the serialization. resolve_url
 * applies a reference to a parsed base. raw_uri_path takes the path out of a request URI without
 * any normalizing.
 */
#include "platform/base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// host is absent for URLs without an authority but empty for file URLs. port is absent both when
// none is written and when it equals the scheme's default.
struct ParseCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string text;
};

// Each component escapes its own set of characters. The path escapes space, double quote, angle
// brackets, backtick, braces and bytes above ASCII. The query of a special URL escapes space and
// both quotes but keeps braces, while a non-special one keeps the apostrophe. The fragment escapes
// space and backtick. Malformed escapes such as "%zz" or a lone "%" pass through unchanged.
TEST(ParseUrl, SplitsAndNormalizesLikeTheUrlStandard) {
  // For http and https the host is lower-cased and its escapes decoded; 80 and 443 are dropped as
  // default ports, while ":0080" becomes 80; and an empty path becomes "/". A backslash counts as
  // a slash, extra slashes after the scheme are skipped, and an "@" ends the user info, so the
  // host is what follows it. Outer spaces are trimmed and inner tabs and newlines removed. Dot
  // segments, escaped ones too, are resolved but never above the root. Schemes without a host keep
  // an opaque path as written.
  const ParseCase cases[] = {
      {"ombrix://localhost/index.html",
       "ombrix",
       "localhost",
       {},
       "/index.html",
       {},
       {},
       "ombrix://localhost/index.html"},
      // Non-special schemes keep the host's case and the escapes as written.
      {"OMBRIX://LocalHost/A%2fb%41?x=1#f",
       "ombrix",
       "LocalHost",
       {},
       "/A%2fb%41",
       "x=1",
       "f",
       "ombrix://LocalHost/A%2fb%41?x=1#f"},
      {"ombrix://localhost", "ombrix", "localhost", {}, "", {}, {}, "ombrix://localhost"},
      {"ombrix://localhost/a/../b/./c",
       "ombrix",
       "localhost",
       {},
       "/b/c",
       {},
       {},
       "ombrix://localhost/b/c"},
      {"HTTP://OMBRIX.LOCALHOST:8080/x",
       "http",
       "ombrix.localhost",
       8080,
       "/x",
       {},
       {},
       "http://ombrix.localhost:8080/x"},
      {"https://ombrix.localhost",
       "https",
       "ombrix.localhost",
       {},
       "/",
       {},
       {},
       "https://ombrix.localhost/"},
      {"http://ombrix.localhost:80/",
       "http",
       "ombrix.localhost",
       {},
       "/",
       {},
       {},
       "http://ombrix.localhost/"},
      {"https://ombrix.localhost:443?q",
       "https",
       "ombrix.localhost",
       {},
       "/",
       "q",
       {},
       "https://ombrix.localhost/?q"},
      {"https://ombrix.localhost:0080/",
       "https",
       "ombrix.localhost",
       80,
       "/",
       {},
       {},
       "https://ombrix.localhost:80/"},
      {"http://ombrix%2Elocalhost/",
       "http",
       "ombrix.localhost",
       {},
       "/",
       {},
       {},
       "http://ombrix.localhost/"},
      {"http://\xC3\x89xample.com/",
       "http",
       "xn--xample-9ua.com",
       {},
       "/",
       {},
       {},
       "http://xn--xample-9ua.com/"},
      {"http://[::1]:8080/", "http", "[::1]", 8080, "/", {}, {}, "http://[::1]:8080/"},
      // A backslash is a slash in special URLs, and slashes after the scheme do not count.
      {"http://ombrix.localhost\\evil.com/",
       "http",
       "ombrix.localhost",
       {},
       "/evil.com/",
       {},
       {},
       "http://ombrix.localhost/evil.com/"},
      {"http:ombrix.localhost/x",
       "http",
       "ombrix.localhost",
       {},
       "/x",
       {},
       {},
       "http://ombrix.localhost/x"},
      {"https:///ombrix.localhost",
       "https",
       "ombrix.localhost",
       {},
       "/",
       {},
       {},
       "https://ombrix.localhost/"},
      {"http://ombrix.localhost@evil.com/",
       "http",
       "evil.com",
       {},
       "/",
       {},
       {},
       "http://ombrix.localhost@evil.com/"},
      {"http://u:p@ombrix.localhost/",
       "http",
       "ombrix.localhost",
       {},
       "/",
       {},
       {},
       "http://u:p@ombrix.localhost/"},
      {"http://ombrix.localhost;x/",
       "http",
       "ombrix.localhost;x",
       {},
       "/",
       {},
       {},
       "http://ombrix.localhost;x/"},
      {"  http://a/b\tc\n  ", "http", "a", {}, "/bc", {}, {}, "http://a/bc"},
      {"http://a/b/%2e%2E/c/.%2E/d", "http", "a", {}, "/d", {}, {}, "http://a/d"},
      {"http://a/b/..", "http", "a", {}, "/", {}, {}, "http://a/"},
      {"http://a/b/.", "http", "a", {}, "/b/", {}, {}, "http://a/b/"},
      {"http://a/../../x", "http", "a", {}, "/x", {}, {}, "http://a/x"},
      {"http://a/%zz%4%", "http", "a", {}, "/%zz%4%", {}, {}, "http://a/%zz%4%"},
      // Braces are escaped in the path, not in the query.
      {"http://a/{x}?{y}", "http", "a", {}, "/%7Bx%7D", "{y}", {}, "http://a/%7Bx%7D?{y}"},
      {"http://a/b c\"<>`\xC3\xA9?d e'\"#f g`",
       "http",
       "a",
       {},
       "/b%20c%22%3C%3E%60%C3%A9",
       "d%20e%27%22",
       "f%20g%60",
       "http://a/b%20c%22%3C%3E%60%C3%A9?d%20e%27%22#f%20g%60"},
      {"ombrix://localhost/?a'b",
       "ombrix",
       "localhost",
       {},
       "/",
       "a'b",
       {},
       "ombrix://localhost/?a'b"},
      {"blob:ombrix://localhost/1234-abcd",
       "blob",
       {},
       {},
       "ombrix://localhost/1234-abcd",
       {},
       {},
       "blob:ombrix://localhost/1234-abcd"},
      {"data:text/html,<b>hi</b>",
       "data",
       {},
       {},
       "text/html,<b>hi</b>",
       {},
       {},
       "data:text/html,<b>hi</b>"},
      {"about:blank", "about", {}, {}, "blank", {}, {}, "about:blank"},
      {"mailto:a@b.c?subject=x y",
       "mailto",
       {},
       {},
       "a@b.c",
       "subject=x%20y",
       {},
       "mailto:a@b.c?subject=x%20y"},
      // Opaque paths keep their dot segments.
      {"mailto:a/../b", "mailto", {}, {}, "a/../b", {}, {}, "mailto:a/../b"},
      {"javascript:alert(1)", "javascript", {}, {}, "alert(1)", {}, {}, "javascript:alert(1)"},
      {"file:///etc/passwd", "file", "", {}, "/etc/passwd", {}, {}, "file:///etc/passwd"},
      {"file://localhost/x", "file", "", {}, "/x", {}, {}, "file:///x"},
      {"foo:/.//x", "foo", {}, {}, "//x", {}, {}, "foo:/.//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // url.error() is streamed only on failure, putting the parser's reason into the test output.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->text(), c.text);
  }
}

TEST(ParseUrl, RefusesRelativeAndMalformedAddresses) {
  // Refused: references with no scheme, a scheme starting with a digit, a special URL with an
  // empty host, ports above 65535 or not numeric, an unclosed IPv6 bracket, and hosts with
  // forbidden characters, whether written directly or as escapes such as "%20", "%00" and "%FF". A
  // file URL may not carry a port.
  const char* cases[] = {
      "",
      "index.html",
      "/index.html",
      "//ombrix.localhost/",
      "1http://a/",
      "http://",
      "http:?x",
      "https://:80/",
      "http://a:99999/",
      "http://a:x/",
      "http://[::1/",
      "http://a b/",
      "http://a%20b/",
      "http://a%00b/",
      "http://a<b/",
      "http://%FF/",
      "ombrix://a|b/",
      "file://h:1/x",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parse_url(c));
  }
}

// expected stays empty in the refusal table, where only failure is checked.
struct ResolveCase {
  std::string base;
  std::string reference;
  std::string expected;
};

TEST(ResolveUrl, ResolvesReferencesAgainstTheBase) {
  // A relative path replaces the base's last segment, ".." stops at the root, and escaped dots
  // count as dots. An empty reference keeps the query but drops the fragment; "?y" keeps the path,
  // and "#g" keeps path and query. A reference with the base's own special scheme and no slashes
  // ("http:d") is relative, while another special scheme ("https:d") makes "d" the host. User info
  // and port carry over.
  const ResolveCase cases[] = {
      {"ombrix://localhost/", "index.html", "ombrix://localhost/index.html"},
      {"ombrix://localhost/", ".shell/account.html", "ombrix://localhost/.shell/account.html"},
      {"ombrix://localhost/", "apps/tamsic/index.html?doc=4",
       "ombrix://localhost/apps/tamsic/index.html?doc=4"},
      {"ombrix://localhost/", "apps/a b/index.html", "ombrix://localhost/apps/a%20b/index.html"},
      {"ombrix://localhost/", "../../x", "ombrix://localhost/x"},
      {"ombrix://localhost", "x", "ombrix://localhost/x"},
      {"http://h/a/b/c?bq#bf", "d", "http://h/a/b/d"},
      {"http://h/a/b/c?bq#bf", "../d", "http://h/a/d"},
      {"http://h/a/b/c?bq#bf", "../../../../d", "http://h/d"},
      {"http://h/a/b/c?bq#bf", "%2e%2e/d", "http://h/a/d"},
      {"http://h/a/b/c?bq#bf", ".//x", "http://h/a/b//x"},
      {"http://h/a/b/c?bq#bf", "/d?x", "http://h/d?x"},
      {"http://h/a/b/c?bq#bf", "?y", "http://h/a/b/c?y"},
      {"http://h/a/b/c?bq#bf", "#g", "http://h/a/b/c?bq#g"},
      {"http://h/a/b/c?bq#bf", "", "http://h/a/b/c?bq"},
      {"http://h/a/b/c?bq#bf", "//o:81/p", "http://o:81/p"},
      {"http://h/a/b/c?bq#bf", "\\\\o/p", "http://o/p"},
      {"http://h/a/b/c?bq#bf", "\\d", "http://h/d"},
      {"http://h/a/b/c?bq#bf", "http:d", "http://h/a/b/d"},
      {"http://h/a/b/c?bq#bf", "HTTP:/d", "http://h/d"},
      {"http://h/a/b/c?bq#bf", "https:d", "https://d/"},
      {"http://h/a/b/c?bq#bf", "mailto:x@y", "mailto:x@y"},
      {"http://h/a/b/c?bq#bf", " d\t", "http://h/a/b/d"},
      {"http://u:p@h:8/a", "b", "http://u:p@h:8/b"},
      {"foo:/b", ".//x", "foo:/.//x"},
      {"foo://h/a/b", "c/../d", "foo://h/a/d"},
      {"mailto:a@b", "#f", "mailto:a@b#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    auto base = parse_url(c.base);
    ASSERT_TRUE(base) << base.error();
    auto url = resolve_url(*base, c.reference);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->text(), c.expected);
  }
}

TEST(ResolveUrl, RefusesRelativeReferencesAgainstAnOpaquePath) {
  // A base with an opaque path takes only a fragment, so a path, a query or even an empty
  // reference against it fails. "//" against an http base fails because it names an empty host.
  const ResolveCase cases[] = {
      {"mailto:a@b", "x", ""},
      {"about:blank", "", ""},
      {"data:text/plain,x", "?q", ""},
      {"http://h/", "//", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.reference);
    auto base = parse_url(c.base);
    ASSERT_TRUE(base);
    EXPECT_FALSE(resolve_url(*base, c.reference));
  }
}

TEST(RawUriPath, KeepsThePathAsWritten) {
  struct Case {
    std::string uri;
    std::string path;
  };
  // raw_uri_path returns the text between the authority, if any, and the first "?" or "#", with no
  // decoding, dot removal or slash merging. A URI with no path gives "", and a bare path such as
  // "/a?b" is accepted.
  const Case cases[] = {
      {"ombrix://localhost/index.html?x=1", "/index.html"},
      {"ombrix://localhost/a/../%2e%2e/b%2Fc#f", "/a/../%2e%2e/b%2Fc"},
      {"ombrix://localhost", ""},
      {"ombrix://localhost?x=/y", ""},
      {"ombrix://other//a//b", "//a//b"},
      {"ombrix:/x", "/x"},
      {"/a?b", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_uri_path(c.uri), c.path) << c.uri;
  }
}

}  // namespace
}  // namespace platform

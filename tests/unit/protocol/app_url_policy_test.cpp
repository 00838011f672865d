#include "protocol/app_url_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace obx {
namespace {

TEST(IsAppUrl, KeepsWindowsOnTheShellsOwnSite) {
  struct Case {
    std::string url;
    bool app;
  };
  const Case cases[] = {
      {"ombrix://localhost/index.html", true},
      {"ombrix://localhost/apps/tamsic/index.html?doc=4#x", true},
      {"ombrix://anything/else", true},
      {"OMBRIX://LOCALHOST/", true},
      {"ombrix:opaque", true},
      {"http://ombrix.localhost/", true},
      {"https://ombrix.localhost/", true},
      {"http://ombrix.localhost:8080/x", true},
      {"https://ombrix.localhost:1/a?b#c", true},
      {"HTTPS://OMBRIX.LOCALHOST/", true},
      {"http://ombrix%2Elocalhost/", true},
      {"https://evil.com@ombrix.localhost/", true},
      {"http://ombrix.localhost\\evil.com/", true},
      {"blob:ombrix://localhost/0b1c-22", true},
      {"blob:https://example.com/0b1c-22", true},
      {"data:text/html,<p>hi</p>", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"https://sub.ombrix.localhost/", false},
      {"https://ombrix.localhost.evil.com/", false},
      {"https://ombrix.localhost@evil.com/", false},
      {"https://ombrix.localhost./", false},
      {"https://localhost/", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:8080/", false},
      {"ws://ombrix.localhost/", false},
      {"ftp://ombrix.localhost/", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", false},
      {"tel:+123", false},
      {"javascript:alert(1)", false},
      {"ombrixx://localhost/", false},
      {"", false},
      {"index.html", false},
      {"//ombrix.localhost/", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_url(c.url), c.app) << c.url;
  }
}

TEST(IsAppUrl, JudgesParsedUrlsByTheirParts) {
  platform::Url url;
  url.scheme = "https";
  url.host = "ombrix.localhost";
  EXPECT_TRUE(is_app_url(url));
  url.host.reset();
  EXPECT_FALSE(is_app_url(url));
  url.scheme = "";
  EXPECT_FALSE(is_app_url(url));
}

}  // namespace
}  // namespace obx

#include "protocol/site_answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "assets.h"
#include "protocol/site_fixture.h"

namespace obx {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kConfigured = {{"Content-Security-Policy", "default-src 'self'"},
                             {"X-Frame-Options", "DENY"}};

Headers with_configured(Headers tail) {
  Headers all = kConfigured;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

class SiteAnswerTest : public ::testing::Test {
 protected:
  SiteAnswerTest() {
    site_.write("index.html", "<h1>home</h1>");
    site_.write("apps/index.html", "apps");
    site_.write("LIB/APP.MJS", "export {};");
    site_.write("fonts/a.bcmap", "map");
    site_.write(".shell/account.html", "not the sign-in page");
    site_.write(".shell/other.html", "other");
    state_.root = site_.root();
    state_.headers = kConfigured;
  }

  SiteAnswer ask(std::string_view method, std::string_view uri) {
    return answer_site_request(state_, method, uri);
  }

  testing::TempSite site_;
  Site state_;
};

TEST_F(SiteAnswerTest, ServesFilesWithConfiguredHeadersFirst) {
  struct Case {
    std::string method;
    std::string uri;
    std::string type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "ombrix://localhost/", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"GET", "ombrix://localhost", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"GET", "ombrix://localhost/index.html?x=1", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"GET", "ombrix://elsewhere/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"GET", "ombrix://localhost/apps", "text/html; charset=utf-8", "apps"},
      {"POST", "ombrix://localhost/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"PUT", "ombrix://localhost/index.html", "text/html; charset=utf-8", "<h1>home</h1>"},
      {"HEAD", "ombrix://localhost/index.html", "text/html; charset=utf-8", ""},
      {"GET", "ombrix://localhost/LIB/APP.MJS", "text/javascript; charset=utf-8", "export {};"},
      {"GET", "ombrix://localhost/fonts/a.bcmap", "application/octet-stream", "map"},
      {"GET", "ombrix://localhost/.shell/other.html", "text/html; charset=utf-8", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    auto a = ask(c.method, c.uri);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers, with_configured({{"Content-Type", c.type},
                                          {"X-Content-Type-Options", "nosniff"},
                                          {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(SiteAnswerTest, AnswersNotFoundWhateverTheMethod) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "ombrix://localhost/missing.html"},
      {"HEAD", "ombrix://localhost/missing.html"},
      {"POST", "ombrix://localhost/../index.html"},
      {"GET", "ombrix://localhost/%2e%2e/index.html"},
      {"GET", "ombrix://localhost/%4"},
      {"GET", "ombrix://localhost/.SHELL/account.html"},
      {"GET", "ombrix://localhost/.shell/account.htm"},
  };
  for (const auto& [method, uri] : cases) {
    SCOPED_TRACE(method + " " + uri);
    auto a = ask(method, uri);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.headers, with_configured({{"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(a.body, "Not found");
  }
}

TEST_F(SiteAnswerTest, ServesTheCompiledSignInPageNotTheSiteFile) {
  ASSERT_FALSE(assets::account_html.empty());
  for (std::string method : {"GET", "HEAD", "POST"}) {
    for (std::string uri :
         {"ombrix://localhost/.shell/account.html", "ombrix://localhost/.shell/account.html?v=2",
          "ombrix://other/.shell/account.html"}) {
      SCOPED_TRACE(method + " " + uri);
      auto a = ask(method, uri);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.headers, with_configured({{"Content-Type", "text/html; charset=utf-8"}}));
      EXPECT_EQ(a.body, assets::account_html);
    }
  }
}

TEST_F(SiteAnswerTest, AnswersServerErrorWhenTheFileCannotBeRead) {
  auto unreadable = [](const std::filesystem::path&) -> std::optional<std::string> {
    return std::nullopt;
  };
  for (std::string method : {"GET", "HEAD"}) {
    auto a = answer_site_request(state_, method, "ombrix://localhost/index.html", unreadable);
    EXPECT_EQ(a.status, 500) << method;
    EXPECT_EQ(a.headers, kConfigured) << method;
    EXPECT_EQ(a.body, "") << method;
  }
  // The sign-in page and missing files never reach the reader.
  auto a = answer_site_request(state_, "GET", "ombrix://localhost/.shell/account.html", unreadable);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(answer_site_request(state_, "GET", "ombrix://localhost/nope", unreadable).status, 404);
}

TEST_F(SiteAnswerTest, AppendsConfiguredHeadersWithoutMergingAndLeavesOutInvalidOnes) {
  state_.headers = {{"Cache-Control", "no-store"},
                    {"Bad Name", "x"},
                    {"X-Split", "a\r\nInjected: 1"},
                    {"", "empty name"},
                    {"X-Tab", "a\tb"}};
  auto a = ask("GET", "ombrix://localhost/index.html");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers, (Headers{{"Cache-Control", "no-store"},
                                {"X-Tab", "a\tb"},
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-cache"}}));
}

TEST(ValidHeader, AcceptsTokensAndValuesWithoutControls) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"Content-Security-Policy", "default-src 'self'; img-src *", true},
      {"X-Custom_1.2!#$%&'*+^`|~", "", true},
      {"X-Tab", "a\tb", true},
      {"X-Utf8", "caf\xC3\xA9", true},
      {"X-Spaces", " padded ", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Bad(Name)", "v", false},
      {"Bad\"Name", "v", false},
      {"Caf\xC3\xA9", "v", false},
      {std::string("X\0Y", 3), "v", false},
      {"X-A", "a\nb", false},
      {"X-A", "a\rb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X-A", "a\x01", false},
      {"X-A", "a\x1F", false},
      {"X-A", "a\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_header(c.name, c.value), c.valid) << c.name << ": " << c.value;
  }
}

TEST(ReadSiteFile, ReadsTheWholeFileAsItIs) {
  testing::TempSite site;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  site.write("big.bin", bytes);
  site.write("empty", "");
  EXPECT_EQ(read_site_file(site.root() / "big.bin"), bytes);
  EXPECT_EQ(read_site_file(site.root() / "empty"), "");
}

TEST(ReadSiteFile, ReadsPastTheReportedSize) {
  // Files of /proc are regular files that report a size of 0 and still have bytes to read.
  testing::TempSite site;
  site.symlink("/proc/self/status", "status.txt");
  Site state;
  state.root = site.root();
  SiteAnswer answer = answer_site_request(state, "GET", "ombrix://localhost/status.txt");
  EXPECT_EQ(answer.status, 200);
  ASSERT_FALSE(answer.body.empty());
  // The whole file, to its last line.
  EXPECT_EQ(answer.body.rfind("Name:", 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("\nnonvoluntary_ctxt_switches:"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.back(), '\n');
}

TEST(ReadSiteFile, FailsWithoutBlockingOnWhatIsNotARegularFile) {
  testing::TempSite site;
  site.fifo("fifo");
  site.mkdir("dir");
  // A FIFO without a writer would block a plain open for reading for ever.
  auto fifo = site.root() / "fifo";
  auto read_fifo = std::async(std::launch::async, [&] { return read_site_file(fifo); });
  if (read_fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck open return before failing, so the test ends.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "reading a FIFO blocked";
  }
  EXPECT_FALSE(read_fifo.get());
  EXPECT_FALSE(read_site_file(site.root() / "dir"));
  EXPECT_FALSE(read_site_file(site.root() / "missing"));
}

}  // namespace
}  // namespace obx

#include "platform/webview/page_document.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "platform/webview/page_invoke.h"

namespace platform {
namespace {

TEST(OriginOf, SchemeHostAndOrigin) {
  struct Case {
    const char* uri;
    const char* scheme;
    const char* host;
    const char* origin;
  };
  const Case cases[] = {
      {"ombrix://localhost/index.html", "ombrix", "localhost", "ombrix://localhost"},
      {"ombrix://LocalHost/a?b#c", "ombrix", "localhost", "ombrix://localhost"},
      {"OMBRIX://localhost/", "ombrix", "localhost", "ombrix://localhost"},
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", "http://127.0.0.1:8080"},
      {"http://example.com:80/", "http", "example.com", "http://example.com"},
      {"https://ombrix.localhost/", "https", "ombrix.localhost", "https://ombrix.localhost"},
      {"https://h.example:443/p", "https", "h.example", "https://h.example"},
      {"https://h.example:8443/p", "https", "h.example", "https://h.example:8443"},
      {"http://[::1]:8080/", "http", "::1", "http://[::1]:8080"},
      {"http://user:secret@host.example/", "http", "host.example", "http://host.example"},
      // Opaque origins: the address has no host of its own.
      {"data:text/html,<p>ombrix://localhost/</p>", "data", "", "null"},
      {"about:blank", "about", "", "null"},
      {"blob:ombrix://localhost/0b7e", "blob", "", "null"},
      {"file:///etc/passwd", "file", "", "null"},
      {"file://server/share", "file", "", "null"},
      {"ombrix:/no-host", "ombrix", "", "null"},
      {"", "", "", "null"},
      {"not an address", "", "", "null"},
  };
  for (const auto& c : cases) {
    PageOrigin o = origin_of(c.uri);
    EXPECT_EQ(o.scheme, c.scheme) << c.uri;
    EXPECT_EQ(o.host, c.host) << c.uri;
    EXPECT_EQ(o.origin, c.origin) << c.uri;
  }
}

constexpr const char* kApp = "ombrix://localhost/index.html";
constexpr const char* kAppOther = "ombrix://localhost/other.html";
constexpr const char* kForeign = "http://127.0.0.1:9/evil.html";

struct Commit {
  const char* uri;
};
struct Announce {
  uint64_t doc;
  const char* uri;
};
struct Judge {
  uint64_t doc;
  const char* uri;
  DocumentTracker::Verdict want;
};
using Step = std::variant<Commit, Announce, Judge>;

constexpr auto kAdmit = DocumentTracker::Verdict::admit;
constexpr auto kWait = DocumentTracker::Verdict::wait;
constexpr auto kRefuse = DocumentTracker::Verdict::refuse;

TEST(DocumentTracker, TakesCallsOnlyFromTheDocumentNamedAfterTheLastCommit) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing committed yet", {Announce{1, kApp}, Judge{1, kApp, kRefuse}}},
      {"a name before the first commit does not count",
       {Announce{1, kApp}, Commit{kApp}, Judge{1, kApp, kWait}}},
      {"committed but not named yet", {Commit{kApp}, Judge{1, kApp, kWait}}},
      {"the named document only",
       {Commit{kApp}, Announce{1, kApp}, Judge{1, kApp, kAdmit}, Judge{2, kApp, kRefuse}}},
      {"a commit forgets the named document",
       {Commit{kApp}, Announce{1, kApp}, Commit{kAppOther}, Judge{1, kAppOther, kWait},
        Announce{2, kAppOther}, Judge{1, kApp, kRefuse}, Judge{2, kAppOther, kAdmit}}},
      {"the latest name wins",
       {Commit{kApp}, Announce{1, kApp}, Announce{2, kApp}, Judge{1, kApp, kRefuse},
        Judge{2, kApp, kAdmit}}},
      {"a foreign document is never named for an app commit",
       {Commit{kApp}, Announce{7, kForeign}, Judge{7, kForeign, kRefuse}, Judge{7, kApp, kWait}}},
      {"a foreign page that navigated to the app keeps its own origin",
       {Commit{kForeign}, Announce{7, kForeign}, Judge{7, kForeign, kAdmit}, Commit{kApp},
        Judge{7, kForeign, kRefuse}, Announce{8, kApp}, Judge{7, kForeign, kRefuse},
        Judge{7, kApp, kRefuse}}},
      {"a document restored from the cache is named again",
       {Commit{kApp}, Announce{1, kApp}, Commit{kAppOther}, Announce{2, kAppOther}, Commit{kApp},
        Judge{1, kApp, kWait}, Announce{1, kApp}, Judge{1, kApp, kAdmit},
        Judge{2, kAppOther, kRefuse}}},
      {"opaque origins",
       {Commit{"data:text/html,x"}, Announce{3, "data:text/html,x"},
        Judge{3, "data:text/html,x", kAdmit}, Judge{3, kApp, kRefuse}}},
  };
  for (const auto& c : cases) {
    DocumentTracker t;
    int i = 0;
    for (const auto& step : c.steps) {
      ++i;
      if (auto* s = std::get_if<Commit>(&step)) t.commit(s->uri);
      if (auto* s = std::get_if<Announce>(&step)) t.announce(s->doc, s->uri);
      if (auto* s = std::get_if<Judge>(&step)) {
        EXPECT_EQ(t.judge(s->doc, s->uri), s->want) << c.name << ", step " << i;
      }
    }
  }
}

TEST(DocumentTracker, OriginAndGenerationFollowCommits) {
  DocumentTracker t;
  EXPECT_EQ(t.generation(), 0u);
  EXPECT_EQ(t.origin().origin, "");
  t.commit(kForeign);
  t.commit("ombrix://localhost/a");
  EXPECT_EQ(t.generation(), 2u);
  EXPECT_EQ(t.origin().scheme, "ombrix");
  EXPECT_EQ(t.origin().host, "localhost");
  EXPECT_EQ(t.origin().origin, "ombrix://localhost");
}

TEST(ExtensionDirFor, IsLibTamsicBesideTheProgramFolder) {
  struct Case {
    const char* program;
    const char* dir;
  };
  const Case cases[] = {
      {"/usr/bin/tamsic", "/usr/lib/tamsic"},
      {"/work/build/bin/tamsic", "/work/build/lib/tamsic"},
      {"/opt/tamsic/tamsic", "/opt/lib/tamsic"},
      {"bin/tamsic", "lib/tamsic"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_dir_for(c.program).string(), c.dir) << c.program;
}

}  // namespace
}  // namespace platform

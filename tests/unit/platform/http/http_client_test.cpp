/*
 * Tests the HTTP client. Proxy choice from the environment, proxy address checks, header line
 * parsing and JSON request bodies are tested as plain functions. Real calls then run against the
 * HttpPeer fixture, which serves TLS and plain http on local ports. The calls cover capped reads
 * and reads into a sink, client reuse, the header-size cap, redirects and where Authorization may
 * go, CA bundle loading and reloading, threads, timeouts and header values with line breaks. An
 * answer must be read before the client's next call, since that call leaves the earlier answer
 * unreadable.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/https_peer_fixture.h"

using namespace platform;

namespace {

// choose_proxy reads through a lookup function, so each case passes its own map and the process
// environment is left alone. The winners show the order: ALL_PROXY before the scheme's own
// variable, https before http, and within each name upper case before lower case; NO_PROXY is
// likewise preferred to no_proxy.
TEST(ChooseProxy, TakesTheFirstSetAndValidVariableInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string proxy;
    std::string no_proxy;
  };
  // An empty value counts as unset. A value with a path, a scheme such as ftp or a port beyond
  // 65535 is skipped. When nothing is valid, proxy is "" while no_proxy is still reported.
  const Case cases[] = {
      {{}, "", ""},
      {{{"http_proxy", "http://p:3128"}}, "http://p:3128", ""},
      // Upper case is read too, and ALL_PROXY comes before every scheme's own.
      {{{"HTTP_PROXY", "p1:8080"}, {"ALL_PROXY", "socks5h://p2:1080"}}, "socks5h://p2:1080", ""},
      {{{"https_proxy", "http://s:1"}, {"HTTP_PROXY", "http://h:2"}}, "http://s:1", ""},
      {{{"HTTPS_PROXY", "http://S:1"}, {"https_proxy", "http://s:1"}}, "http://S:1", ""},
      // An invalid value is passed over and the next one in the order is tried.
      {{{"ALL_PROXY", "::not a proxy::"}, {"HTTPS_PROXY", "http://127.0.0.1:8888"}},
       "http://127.0.0.1:8888",
       ""},
      {{{"all_proxy", ""}, {"http_proxy", "ftp://p:21"}, {"HTTP_PROXY", "p:99999"}}, "", ""},
      {{{"HTTPS_PROXY", "http://p:1/some/path"}, {"http_proxy", "http://q:2"}}, "http://q:2", ""},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "a.test,b.test"}, {"no_proxy", "c.test"}},
       "http://p:1",
       "a.test,b.test"},
      {{{"no_proxy", "*"}}, "", "*"},
  };
  for (const Case& c : cases) {
    // nullptr means the variable is unset; the map owns the strings, so each c_str() stays valid
    // while choose_proxy runs.
    ProxyChoice got = choose_proxy([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy) << "first env: " << (c.env.empty() ? "" : c.env.begin()->first);
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(ValidProxyAddress, AcceptsProxyUrlsAndHostPorts) {
  // A bare host:port is accepted without a scheme, and user info and a lone trailing slash are
  // allowed. A query, a path, leading space, an empty host, a port above 65535 and ftp are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"http://proxy.test:3128", true},
      {"https://proxy.test", true},
      {"proxy.test:3128", true},
      {"http://user:pw@proxy.test:3128/", true},
      {"socks5://127.0.0.1:1080", true},
      {"", false},
      {" http://p:1", false},
      {"http://", false},
      {"ftp://p:21", false},
      {"http://p:1?x=1", false},
      {"http://p:70000", false},
      {"http://p:1/x", false},
  };
  for (auto [text, valid] : cases) EXPECT_EQ(valid_proxy_address(text), valid) << text;
}

TEST(ParseHeaderLine, ReadsStatusFieldsAndContinuations) {
  // parse_header_line classifies one raw line, CRLF included. A status line gives the code and the
  // reason, which may be empty as with HTTP/2. A field gives its name and its value trimmed of
  // outer spaces and tabs. A line starting with whitespace continues the previous field, and a
  // bare CRLF ends the block.
  HeaderLine s = parse_header_line("HTTP/1.1 401 Unauthorized\r\n");
  EXPECT_EQ(s.kind, HeaderLine::kStatus);
  EXPECT_EQ(s.status, 401);
  EXPECT_EQ(s.reason, "Unauthorized");

  HeaderLine h2 = parse_header_line("HTTP/2 204\r\n");
  EXPECT_EQ(h2.kind, HeaderLine::kStatus);
  EXPECT_EQ(h2.status, 204);
  EXPECT_EQ(h2.reason, "");

  HeaderLine f = parse_header_line("Content-Type:  text/plain; a=b \t\r\n");
  EXPECT_EQ(f.kind, HeaderLine::kField);
  EXPECT_EQ(f.name, "Content-Type");
  EXPECT_EQ(f.value, "text/plain; a=b");

  HeaderLine empty_value = parse_header_line("X-Empty:\r\n");
  EXPECT_EQ(empty_value.kind, HeaderLine::kField);
  EXPECT_EQ(empty_value.value, "");

  HeaderLine cont = parse_header_line("\t more\r\n");
  EXPECT_EQ(cont.kind, HeaderLine::kContinuation);
  EXPECT_EQ(cont.value, "more");

  EXPECT_EQ(parse_header_line("\r\n").kind, HeaderLine::kEnd);
  // A status code must be exactly three digits, and a field name must be non-empty and free of
  // spaces.
  for (const char* bad : {"HTTP/1.1 2x0 OK\r\n", "HTTP/1.1\r\n", "HTTP/1.1 2000\r\n",
                          ": no name\r\n", "no colon\r\n", "Bad Name: v\r\n"}) {
    EXPECT_EQ(parse_header_line(bad).kind, HeaderLine::kBad) << bad;
  }
}

TEST(UsualReason, NamesTheStatusesTheWebsiteUses) {
  EXPECT_EQ(usual_reason(401), "Unauthorized");
  EXPECT_EQ(usual_reason(429), "Too Many Requests");
  // A code with no known reason gives an empty text.
  EXPECT_EQ(usual_reason(599), "");
}

TEST(SetJsonBody, WritesIndentedJsonAndReplacesTheContentType) {
  // set_json_body writes the body indented by two spaces and replaces the existing content-type
  // header rather than adding a second one.
  HttpRequest r;
  r.headers.push_back({"content-type", "text/plain"});
  set_json_body(r, {{"a", 1}});
  ASSERT_TRUE(r.body);
  EXPECT_EQ(*r.body, "{\n  \"a\": 1\n}");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "application/json; charset=utf-8");
}

// /echo answers in JSON with the method, the request headers keyed in lower case, and the body.
// The client adds its user agent and sends the POST body with no Expect header.
TEST_F(HttpPeer, SendsTheRequestAndReadsTheAnswer) {
  HttpClient client(options());
  HttpRequest r;
  r.method = "POST";
  r.url = url("/echo");
  r.headers.push_back({"Authorization", "Bearer abcd_1"});
  set_json_body(r, {{"k", "v"}});
  auto answer = http_request(client, std::move(r));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->reason(), "OK");
  EXPECT_EQ(answer->header("Content-Type"), "application/json");
  nlohmann::json echo = read_json_body(*answer);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["headers"]["authorization"], "Bearer abcd_1");
  EXPECT_EQ(echo["headers"]["user-agent"], "obx-test/1");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json; charset=utf-8");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  EXPECT_EQ(echo["body"], "{\n  \"k\": \"v\"\n}");

  // The same client serves the next call; a GET sends no body and no content type.
  auto second = get(client, url("/echo"));
  ASSERT_TRUE(second) << second.error();
  nlohmann::json echo2 = read_json_body(*second);
  EXPECT_EQ(echo2["method"], "GET");
  EXPECT_FALSE(echo2["headers"].contains("content-type"));
  EXPECT_FALSE(echo2["headers"].contains("content-length"));
  EXPECT_EQ(echo2["body"], "");
}

// A 4xx or 5xx status is still a successful call carrying that status. The reason is taken from
// the status line, as the custom "Broken Here" shows.
TEST_F(HttpPeer, ErrorStatusesAreAnswers) {
  HttpClient client(options());
  auto a = get(client, url("/status?code=401&body=nope"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status(), 401);
  EXPECT_EQ(a->reason(), "Unauthorized");
  auto body = read_body_capped(*a, 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "nope");
  // Reading twice is refused rather than answering an empty body.
  EXPECT_FALSE(read_body_capped(*a, 100));

  auto b = get(client, url("/status?code=500&reason=Broken%20Here"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reason(), "Broken Here");
  // read_json_body gives null for this answer's empty body.
  EXPECT_TRUE(read_json_body(*b).is_null());
}

// The cap is inclusive under both framings: exactly 1048576 bytes are read whole, and one byte
// more is refused with a text naming the cap, for chunked and sized answers alike.
TEST_F(HttpPeer, BodyCapCountsChunkedAndSizedAnswers) {
  HttpClient client(options());
  const size_t n = 1 << 20;
  for (const char* chunked : {"0", "1"}) {
    std::string path = "/body?chunked=" + std::string(chunked) + "&n=";
    auto exact = get(client, url(path + std::to_string(n)));
    ASSERT_TRUE(exact) << exact.error();
    auto body = read_body_capped(*exact, n);
    ASSERT_TRUE(body) << chunked << ": " << body.error();
    EXPECT_EQ(body->size(), n);
    EXPECT_EQ(body->find_first_not_of('b'), std::string::npos);

    auto over = get(client, url(path + std::to_string(n + 1)));
    ASSERT_TRUE(over) << over.error();
    auto refused = read_body_capped(*over, n);
    ASSERT_FALSE(refused) << chunked;
    EXPECT_EQ(refused.error(), "the answer's body is longer than 1048576 bytes");
  }
  // A small cap below what came in with the header block already.
  auto small = get(client, url("/status?code=200&body=0123456789"));
  ASSERT_TRUE(small);
  EXPECT_FALSE(read_body_capped(*small, 9));
}

TEST_F(HttpPeer, StreamsTheBodyIntoADescriptor) {
  HttpClient client(options());
  // memfd_create gives an in-memory file, so 5 MiB and 3 bytes can be streamed without disk.
  int fd = memfd_create("obx-test", 0);
  ASSERT_GE(fd, 0);
  const size_t n = 5 * 1024 * 1024 + 3;
  auto a = get(client, url("/body?chunked=1&n=" + std::to_string(n)));
  ASSERT_TRUE(a) << a.error();
  // Writing "HEAD" first moves the offset to 4. The offset ending at n + 4 shows that fd_sink
  // writes at the current offset and wrote all n bytes, and the last two bytes are body bytes.
  ASSERT_TRUE(write(fd, "HEAD", 4) == 4);
  auto r = read_body_into(*a, n, fd_sink(fd));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(n + 4));
  char tail[2] = {};
  ASSERT_EQ(pread(fd, tail, 2, static_cast<off_t>(n + 2)), 2);
  EXPECT_EQ(std::string(tail, 2), "bb");
  close(fd);

  // A sink that refuses ends the transfer with its text.
  auto b = get(client, url("/body?n=300000"));
  ASSERT_TRUE(b);
  // SIZE_MAX takes the cap out of play, so only the sink can stop the transfer, and its error text
  // comes back unchanged.
  auto refused = read_body_into(*b, SIZE_MAX,
                                [](std::string_view) -> Result<void> { return fail("disk full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "disk full");
}

// Dropping an answer with a 4000000-byte body unread must not break the client's next call.
TEST_F(HttpPeer, DroppingAnUnreadAnswerLeavesTheClientUsable) {
  HttpClient client(options());
  {
    auto a = get(client, url("/body?n=4000000"));
    ASSERT_TRUE(a);
  }
  auto b = get(client, url("/status?code=204"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->status(), 204);
  // A response the client has moved past cannot be read.
  auto c = get(client, url("/body?n=10"));
  ASSERT_TRUE(c);
  auto d = get(client, url("/body?n=20"));
  ASSERT_TRUE(d);
  // c was overtaken by the call that made d, so reading c fails while d reads all 20 bytes.
  EXPECT_FALSE(read_body_capped(*c, 100));
  auto body = read_body_capped(*d, 100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 20u);
}

TEST_F(HttpPeer, HeaderBlockOverTheCapFails) {
  HttpClient client(options());
  // The header block cap is 64 KiB: a 60000-byte value fits with the rest of the block, and 66000
  // bytes do not.
  auto fits = get(client, url("/big-header?n=60000"));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->header("x-big")->size(), 60000u);
  auto over = get(client, url("/big-header?n=66000"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer's header block is larger than 64 KiB");
}

TEST_F(HttpPeer, RedirectsKeepAuthorizationAtTheirOriginAndStayOnHttps) {
  HttpClient client(options());
  std::vector<HttpHeader> auth = {{"Authorization", "Bearer abcd_secret"}};

  // Same origin: followed, and the header goes along.
  auto same = get(client, url("/redirect?code=307&to=/echo"), auth);
  ASSERT_TRUE(same) << same.error();
  // final_url gives the address after redirects.
  EXPECT_EQ(same->final_url(), url("/echo"));
  EXPECT_EQ(read_json_body(*same)["headers"]["authorization"], "Bearer abcd_secret");

  // Another host on the same port is another origin: the header stays behind.
  for (const char* code : {"302", "307"}) {
    std::string target = url("/echo", "localhost");
    auto other = get(client, url("/redirect?code=" + std::string(code) + "&to=" + target), auth);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->final_url(), target);
    nlohmann::json echo = read_json_body(*other);
    EXPECT_TRUE(echo["headers"].is_object());
    EXPECT_FALSE(echo["headers"].contains("authorization")) << code;
  }

  // A POST redirected to plain http is never sent there.
  HttpRequest post;
  post.method = "POST";
  post.url = url("/redirect?code=307&to=" + plain_url("/echo"));
  post.headers = auth;
  post.body = "device_code=secret";
  auto to_http = http_request(client, std::move(post));
  ASSERT_FALSE(to_http);
  // /plain-hits lists the requests the plain server received, so seeing only this GET shows that
  // the redirected POST and its body never reached it.
  auto hits = get(client, plain_url("/plain-hits"));
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(read_json_body(*hits), nlohmann::json::array({"GET /plain-hits"}));

  auto loop = get(client, url("/loop"));
  EXPECT_FALSE(loop);
}

TEST_F(HttpPeer, HttpsOnlyRefusesAPlainFirstAddress) {
  HttpOptions o = options();
  o.https_only = true;
  HttpClient client(o);
  // With https_only, a plain http first address fails while https calls still work.
  EXPECT_FALSE(get(client, plain_url("/echo")));
  EXPECT_TRUE(get(client, url("/status?code=204")));
}

TEST_F(HttpPeer, TlsChecksRefuseAnUnknownCaAndAnotherName) {
  HttpOptions o = options();
  // A bundle without the peer's issuing CA makes verification fail.
  o.ca_bundle = (dir_ / "other.pem").string();
  HttpClient unknown_ca(o);
  EXPECT_FALSE(get(unknown_ca, url("/echo")));

  // The certificate names localhost and 127.0.0.1, not 127.0.0.2.
  HttpClient client(options());
  EXPECT_FALSE(get(client, url("/echo", "127.0.0.2")));
}

// The bundle's parsed store is kept between calls; a file put in its place must be read anew.
TEST_F(HttpPeer, AReplacedBundleIsReadOnTheNextCall) {
  struct Case {
    const char* how;
    bool in_place;  // rewritten through the same inode rather than renamed over
  };
  const Case cases[] = {{"renamed over", false}, {"rewritten in place", true}};
  const std::filesystem::path bundle = dir_ / "replaced.pem";
  for (const Case& c : cases) {
    // Renaming gives the bundle path a new inode, while rewriting keeps the same one, so the
    // cached store must notice both kinds of change. Each call builds a new client, so only the
    // shared store can carry old state.
    auto put = [&](const std::string& content) {
      std::filesystem::path target = c.in_place ? bundle : dir_ / "replaced.tmp";
      std::ofstream(target, std::ios::binary | std::ios::trunc) << content;
      if (!c.in_place) std::filesystem::rename(target, bundle);
    };
    auto call = [&] {
      HttpOptions o = options();
      o.ca_bundle = bundle.string();
      HttpClient client(o);
      return get(client, url("/status?code=204"));
    };
    put(read_file("ca.pem"));
    auto trusted = call();
    EXPECT_TRUE(trusted) << c.how << ": " << trusted.error();
    put(read_file("other.pem"));
    // A store kept from the first call would still trust the peer here, so failure shows the file
    // was read anew.
    EXPECT_FALSE(call()) << c.how << ": the old store was kept";
    // With both certificates in the file, the call is trusted again, so certificates after an
    // untrusted first one are still loaded.
    put(read_file("other.pem") + read_file("ca.pem"));
    auto again = call();
    EXPECT_TRUE(again) << c.how << ": " << (again ? "" : again.error());
  }
}

TEST_F(HttpPeer, AnUnusableBundleFailsTheCallWithItsReason) {
  struct Case {
    const char* name;
    const char* content;  // none: the file is missing
    const char* reason;
  };
  // The reason follows the bundle's path, and a missing file also gets the system's error text.
  const Case cases[] = {
      {"missing.pem", nullptr, "could not be opened"},
      {"empty.pem", "", "holds no certificate"},
      {"text.pem", "not a certificate\n", "holds no certificate"},
      {"broken.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
       "could not be parsed"},
  };
  for (const Case& c : cases) {
    std::filesystem::path file = dir_ / c.name;
    if (c.content) std::ofstream(file, std::ios::binary) << c.content;
    HttpOptions o = options();
    o.ca_bundle = file.string();
    HttpClient client(o);
    auto refused = get(client, url("/status?code=204"));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), "the CA bundle " + file.string() + " " + c.reason +
                                   (c.content ? "" : ": No such file or directory"))
        << c.name;
    // Plain http needs no bundle and is unaffected.
    EXPECT_TRUE(get(client, plain_url("/status?code=204"))) << c.name;
  }
}

// Six threads each make five calls, each call with its own client and all sharing the cached
// store. A call counts only if it both connects and reads its 100-byte body. Each thread writes
// only its own ok slot, so the counters need no lock.
TEST_F(HttpPeer, CallsOnManyThreadsShareTheStore) {
  std::vector<std::thread> threads;
  std::vector<int> ok(6, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] {
      for (int n = 0; n < 5; ++n) {
        HttpClient client(options());
        auto a = get(client, url("/body?n=100"));
        if (a && read_body_capped(*a, 100)) ++ok[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(ok[i], 5) << "thread " << i;
}

TEST_F(HttpPeer, StallAndOverallLimitsEndTheCall) {
  HttpOptions o = options();
  o.stall_limit = std::chrono::seconds(1);
  // A total_timeout of 0 does not end the call at once here, so the one-second stall limit is what
  // ends the body read.
  o.total_timeout = std::chrono::seconds(0);
  HttpClient stalling(o);
  auto a = get(stalling, url("/stall"));
  ASSERT_TRUE(a) << a.error();
  auto body = read_body_capped(*a, 1000);
  ASSERT_FALSE(body);
  // The error names the stall limit in whole seconds.
  EXPECT_EQ(body.error(), "no data arrived for 1 s");

  // The overall limit ends a call that gets no answer at all, so get itself fails rather than a
  // later body read.
  HttpOptions t = options();
  t.total_timeout = std::chrono::milliseconds(1500);
  HttpClient timed(t);
  auto silent = get(timed, url("/silent"));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("timed out"), std::string::npos) << silent.error();
}

TEST_F(HttpPeer, RefusesHeadersThatWouldSplitTheRequest) {
  HttpClient client(options());
  // A CR or LF in a header value or name fails the call, while an empty value is sent and echoed
  // as "".
  EXPECT_FALSE(get(client, url("/echo"), {{"X-A", "v\r\nX-Injected: 1"}}));
  EXPECT_FALSE(get(client, url("/echo"), {{"X-A\n", "v"}}));
  auto ok = get(client, url("/echo"), {{"X-Empty", ""}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_json_body(*ok)["headers"]["x-empty"], "");
}

TEST_F(HttpPeer, ConnectionRefusedIsAFailureWithAText) {
  HttpClient client(options());
  // The plain port speaks no TLS; port 1 has nobody listening.
  auto refused = get(client, "https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(get(client, "https://127.0.0.1:" + std::to_string(plain_port_) + "/"));
}

}  // namespace

/*
 * Tests the HTTP server over real loopback sockets. Each test starts a server with serve(),
 * connects a raw client socket, writes request bytes by hand, takes the request with
 * http_next_request, reads its body and answers with http_respond, then checks the raw bytes the
 * client got back. Server calls run on the test thread, except where a call would block until the
 * client sends more or http_unblock wakes it; those run under std::async.
 */
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A server on a free port of the loopback.
struct Served {
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;
};

// On a port the kernel picks: tests running side by side would otherwise take each other's
// freed ports, and a closed port would seem to accept.
Served serve() {
  auto fd = tcp_listen_loopback(0);
  if (!fd) {
    ADD_FAILURE() << fd.error();
    return {};
  }
  // getsockname reads back the port the kernel chose for port 0, before the descriptor is moved
  // into the server.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto s = http_listen(std::move(*fd), 10);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return {std::move(*s), ntohs(a.sin_port)};
}

// Returns -1 when the connection is refused; the unblock test relies on this to see that the port
// is closed.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; on any failure
    // the rest of the string is silently dropped.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Everything the peer sends until it closes or stays quiet for `quiet`.
std::string read_until_quiet(int fd, std::chrono::milliseconds quiet = 1500ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The quiet period restarts after each chunk received, so a peer that keeps sending can hold
    // this loop longer than `quiet`.
    if (::poll(&p, 1, int(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// True only if the socket turns readable within three seconds and recv then reports end of stream
// or an error; an open but silent socket, or one that sends a byte, gives false.
bool closed_by_peer(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0) return false;
  return ::recv(fd, &c, 1, 0) <= 0;
}

TEST(HttpServer, RequestArrivesAsSent) {
  Served s = serve();
  int fd = connect_to(s.port);
  send_all(fd,
           "POST /a/../%6Dcp?x=%20&y HTTP/1.1\r\nHost: h\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\n"
           "Content-Length: 5\r\n\r\nhello");
  auto req = http_next_request(*s.server);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)->method(), "POST");
  // The target comes back as sent: the dot segment and percent escapes are neither resolved nor
  // decoded.
  EXPECT_EQ((*req)->target(), "/a/../%6Dcp?x=%20&y");
  HttpHeaders want = {
      {"Host", "h"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"Content-Length", "5"}};
  // Header order, letter case and the repeated X-B all survive.
  EXPECT_EQ((*req)->headers(), want);
  auto body = (*req)->read_body(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->bytes, "hello");
  EXPECT_FALSE(body->over_limit);
  // Response headers go out in the order given, and the one whose name holds a newline is not sent
  // at all.
  ASSERT_TRUE(http_respond(**req, 202, {{"B", "2"}, {"A", "1"}, {"Bad\nName", "x"}}, std::nullopt));
  const std::string got = read_until_quiet(fd, 500ms);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 202")) << got;
  EXPECT_LT(got.find("B: 2"), got.find("A: 1")) << got;
  EXPECT_EQ(got.find("Bad"), std::string::npos) << got;
  ::close(fd);
}

TEST(HttpServer, BareQuestionMarkAndAbsoluteFormStay) {
  Served s = serve();
  for (std::string target : {"/mcp?", "http://127.0.0.1:1/mcp"}) {
    int fd = connect_to(s.port);
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto req = http_next_request(*s.server);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)->target(), target);
    ::close(fd);
  }
}

TEST(HttpServer, DeclaredOversizeIsAnsweredBeforeTheBody) {
  Served s = serve();
  int fd = connect_to(s.port);
  // The client waits for a 100 before it sends: the answer must come without it.
  send_all(fd, "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n");
  auto req = http_next_request(*s.server);
  ASSERT_TRUE(req);
  // Content-Length 11 exceeds the limit of 10, so the body is refused from the header alone and
  // nothing is read.
  auto body = (*req)->read_body(10);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->over_limit);
  EXPECT_TRUE(body->bytes.empty());
  ASSERT_TRUE(http_respond(**req, 413, {{"Connection", "close"}}, std::string("{}")));
  const std::string got = read_until_quiet(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  ::close(fd);
}

TEST(HttpServer, ChunkedBodyIsCountedAndStoppedPastTheLimit) {
  Served s = serve();
  int fd = connect_to(s.port);
  send_all(fd, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n");
  auto req = http_next_request(*s.server);
  ASSERT_TRUE(req);
  // read_body blocks until the second chunk arrives, so it runs on another thread; the sleep lets
  // it start waiting first.
  auto reading = std::async(std::launch::async, [&] { return (*req)->read_body(10); });
  std::this_thread::sleep_for(100ms);
  send_all(fd, "6\r\nghijkl\r\n");  // the client never ends the body
  auto body = reading.get();
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->over_limit);
  // Chunks of 6 and 6 give 12 bytes; only the first 10 are kept, and reading stops without the
  // closing zero chunk.
  EXPECT_EQ(body->bytes, "abcdefghij");
  ASSERT_TRUE(http_respond(**req, 413, {}, std::string("{}")));
  EXPECT_TRUE(read_until_quiet(fd).starts_with("HTTP/1.1 413"));
  ::close(fd);
}

TEST(HttpServer, UnblockClosesThePortAndIdleConnectionsButAnswersInFlight) {
  Served s = serve();
  int idle = connect_to(s.port);
  send_all(idle, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = http_next_request(*s.server);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->read_body(10));
  ASSERT_TRUE(http_respond(**first, 200, {}, std::string("one")));
  // Releasing the answered request leaves `idle` as an open keep-alive connection.
  first->reset();
  EXPECT_TRUE(read_until_quiet(idle, 300ms).starts_with("HTTP/1.1 200"));

  int busy = connect_to(s.port);
  send_all(busy, "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = http_next_request(*s.server);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->read_body(10));

  // With no connection pending this call blocks, so it runs on another thread until http_unblock
  // makes it fail.
  auto waiting = std::async(std::launch::async, [&] { return http_next_request(*s.server).ok(); });
  http_unblock(*s.server);
  EXPECT_FALSE(waiting.get()) << "the waiting next request fails";
  EXPECT_EQ(connect_to(s.port), -1) << "the port is closed at once";
  EXPECT_TRUE(closed_by_peer(idle)) << "an idle keep-alive connection is closed";

  // The request taken before http_unblock is still answered, with Connection: close added.
  ASSERT_TRUE(http_respond(**second, 200, {}, std::string("two")));
  const std::string got = read_until_quiet(busy);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find("two"), std::string::npos) << got;
  ::close(idle);
  ::close(busy);
  // The request is released before the server.
  second->reset();
  s.server.reset();
}

TEST(HttpServer, AClientThatLeavesWhileWaitingOnlyLosesItsAnswer) {
  Served s = serve();
  int fd = connect_to(s.port);
  send_all(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto req = http_next_request(*s.server);
  ASSERT_TRUE(req);
  ASSERT_TRUE((*req)->read_body(10));
  ::close(fd);
  std::this_thread::sleep_for(200ms);
  // Sending to the closed peer raises no SIGPIPE; the process lives on.
  (void)http_respond(**req, 200, {}, std::string(1 << 20, 'x'));
  req->reset();
  int again = connect_to(s.port);
  send_all(again, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  auto next = http_next_request(*s.server);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->target(), "/next");
  ::close(again);
}

TEST(HttpServer, UnansweredRequestGetsAnEmpty500) {
  Served s = serve();
  int fd = connect_to(s.port);
  send_all(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    // The request leaves scope here without any call to http_respond.
    auto req = http_next_request(*s.server);
    ASSERT_TRUE(req);
  }
  EXPECT_TRUE(read_until_quiet(fd, 500ms).starts_with("HTTP/1.1 500"));
  ::close(fd);
}

}  // namespace
}  // namespace platform

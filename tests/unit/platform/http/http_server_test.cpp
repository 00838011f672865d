#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// A server on a free port of the loopback.
struct Served {
  std::shared_ptr<HttpServer> server;
  uint16_t port = 0;
  int listener = -1;  // the listening socket, now the server's
};

// On a port the kernel picks: tests running side by side would otherwise take each other's
// freed ports, and a closed port would seem to accept.
Served serve(HttpServerOptions options = {.body_limit = 10}) {
  auto fd = tcp_listen_loopback(0);
  if (!fd) {
    ADD_FAILURE() << fd.error();
    return {};
  }
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int listener = fd->get();
  auto s = http_listen(std::move(*fd), options);
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return {std::move(*s), ntohs(a.sin_port), listener};
}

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
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Reads until `done` holds for what came, the peer closes, or a long deadline passes: a busy
// machine may take its time, so nothing here waits for a quiet spell.
std::string read_while(int fd, const std::function<bool(const std::string&)>& done) {
  std::string out;
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// One whole answer: its head and as many body bytes as its Content-Length says.
std::string read_answer(int fd) {
  return read_while(fd, [](const std::string& got) {
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = got.substr(0, end + 2);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    return got.size() >= end + 4 + length;
  });
}

// Everything until the peer closes.
std::string read_to_close(int fd) {
  return read_while(fd, [](const std::string&) { return false; });
}

bool closed_by_peer(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) <= 0) return false;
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
  EXPECT_EQ((*req)->target(), "/a/../%6Dcp?x=%20&y");
  HttpHeaders want = {
      {"Host", "h"}, {"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}, {"Content-Length", "5"}};
  EXPECT_EQ((*req)->headers(), want);
  auto body = (*req)->read_body(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->bytes, "hello");
  EXPECT_FALSE(body->over_limit);
  ASSERT_TRUE(http_respond(**req, 202, {{"B", "2"}, {"A", "1"}, {"Bad\nName", "x"}}, std::nullopt));
  const std::string got = read_answer(fd);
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
  auto body = (*req)->read_body(10);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->over_limit);
  EXPECT_TRUE(body->bytes.empty());
  ASSERT_TRUE(http_respond(**req, 413, {{"Connection", "close"}}, std::string("{}")));
  const std::string got = read_answer(fd);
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
  auto reading = std::async(std::launch::async, [&] { return (*req)->read_body(10); });
  std::this_thread::sleep_for(100ms);
  send_all(fd, "6\r\nghijkl\r\n");  // the client never ends the body
  auto body = reading.get();
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->over_limit);
  EXPECT_EQ(body->bytes, "abcdefghij");
  ASSERT_TRUE(http_respond(**req, 413, {}, std::string("{}")));
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 413"));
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
  first->reset();
  EXPECT_TRUE(read_answer(idle).starts_with("HTTP/1.1 200"));

  int busy = connect_to(s.port);
  send_all(busy, "GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto second = http_next_request(*s.server);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->read_body(10));

  auto waiting = std::async(std::launch::async, [&] { return http_next_request(*s.server).ok(); });
  http_unblock(*s.server);
  EXPECT_FALSE(waiting.get()) << "the waiting next request fails";
  EXPECT_EQ(connect_to(s.port), -1) << "the port is closed at once";
  EXPECT_TRUE(closed_by_peer(idle)) << "an idle keep-alive connection is closed";

  ASSERT_TRUE(http_respond(**second, 200, {}, std::string("two")));
  const std::string got = read_answer(busy);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find("two"), std::string::npos) << got;
  ::close(idle);
  ::close(busy);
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
    auto req = http_next_request(*s.server);
    ASSERT_TRUE(req);
  }
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 500"));
  ::close(fd);
}

// The next request that reaches the handler, or none within `wait`.
std::unique_ptr<IncomingRequest> next_within(HttpServer& server, std::chrono::milliseconds wait) {
  std::promise<std::unique_ptr<IncomingRequest>> made;
  auto next = made.get_future();
  std::thread taker([&] {
    auto got = http_next_request(server);
    made.set_value(got ? std::move(*got) : std::unique_ptr<IncomingRequest>());
  });
  if (next.wait_for(wait) != std::future_status::ready) http_unblock(server);
  taker.join();
  return next.get();
}

// A request whose framing is ambiguous is refused before the handler sees it, and its
// connection is closed, so that nothing of its body can pass for a request of its own.
TEST(HttpServer, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const Case cases[] = {
      {"two Host headers", "GET /a HTTP/1.1\r\nHost: h\r\nhost: evil\r\n\r\n"},
      {"Content-Length and chunked",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" +
           smuggled},
      {"chunked and Content-Length",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
       "0\r\n\r\n" +
           smuggled},
      {"two different lengths",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\ncontent-length: 38\r\n\r\nx" +
           smuggled},
  };
  Served s = serve();
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    send_all(fd, c.bytes);
    const std::string got = read_to_close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << c.name << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": one answer only";
    EXPECT_TRUE(closed_by_peer(fd)) << c.name;
    ::close(fd);
    // The handler's next request is the next client's, not the refused one nor its body.
    int marker = connect_to(s.port);
    send_all(marker, "GET /marker HTTP/1.1\r\nHost: h\r\n\r\n");
    auto next = next_within(*s.server, 5s);
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->target(), "/marker") << c.name;
    ASSERT_TRUE(http_respond(*next, 204, {}, std::nullopt));
    ::close(marker);
  }
  // The same length twice is no ambiguity.
  int fd = connect_to(s.port);
  send_all(fd,
           "POST /same HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok");
  auto same = next_within(*s.server, 5s);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->target(), "/same");
  auto body = same->read_body(10);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->bytes, "ok");
  ::close(fd);
}

// A listening socket that stops listening ends the wait for requests, as a stop does.
TEST(HttpServer, AFailedListenerEndsTheWaitForRequests) {
  Served s = serve();
  auto waiting = std::async(std::launch::async, [&] { return http_next_request(*s.server).ok(); });
  ASSERT_EQ(::shutdown(s.listener, SHUT_RDWR), 0);
  if (waiting.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the wait for a request goes on after the listener failed";
    http_unblock(*s.server);
  }
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(http_next_request(*s.server)) << "and so does every later wait";
}

// A body that stops arriving gets the server's default answer, an empty 500, and the
// connection is closed; one that keeps arriving, however slowly, is read whole.
TEST(HttpServer, AStalledBodyGetsAnEmpty500) {
  Served s = serve({.body_limit = 10, .body_stall = 1s});
  {
    int fd = connect_to(s.port);
    send_all(fd, "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n");
    auto req = http_next_request(*s.server);
    ASSERT_TRUE(req);
    auto reading = std::async(std::launch::async, [&] { return (*req)->read_body(10); });
    for (char c : std::string("12345678")) {
      std::this_thread::sleep_for(100ms);
      send_all(fd, std::string(1, c));
    }
    auto body = reading.get();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->bytes, "12345678");
    ASSERT_TRUE(http_respond(**req, 204, {}, std::nullopt));
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 204"));
    ::close(fd);
  }
  int fd = connect_to(s.port);
  send_all(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\nabc");
  auto req = http_next_request(*s.server);
  ASSERT_TRUE(req);
  EXPECT_FALSE((*req)->read_body(10)) << "the body never ends";
  req->reset();
  const std::string got = read_answer(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
  ::close(fd);
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Waits for `done` for up to `limit`; false when it never came.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool closed_now(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A newcomer that sends its request until the handler takes it: while connections closed for
// room wind down, it may still be turned away, and a client that is tries again after a pause.
// The request taken, or none; the newcomer's connection is left in `fresh`.
std::unique_ptr<IncomingRequest> newcomer_gets_in(
    HttpServer& server, uint16_t port, int& fresh,
    const std::string& request = "GET /fresh HTTP/1.1\r\nHost: h\r\n\r\n") {
  std::promise<std::unique_ptr<IncomingRequest>> made;
  auto next = made.get_future();
  std::thread taker([&] {
    auto got = http_next_request(server);
    made.set_value(got ? std::move(*got) : std::unique_ptr<IncomingRequest>());
  });
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (fresh >= 0) ::close(fresh);
    fresh = connect_to(port);
    send_all(fresh, request);
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool turned_away = false;
    while (next.wait_for(20ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until && !(turned_away = closed_now(fresh))) {
    }
    if (!turned_away) break;
    std::this_thread::sleep_for(100ms);
  }
  if (next.wait_for(0s) != std::future_status::ready) http_unblock(server);
  taker.join();
  return next.get();
}

// A connection gets a limited time for each request head: from its start, however slowly the
// head trickles in, and again after each answer while it is kept alive.
TEST(HttpServer, ConnectionsWithoutAHeadInTimeAreClosed) {
  Served s = serve({.body_limit = 10, .head_timeout = 1s});
  int silent = connect_to(s.port);
  EXPECT_TRUE(eventually([&] { return closed_now(silent); })) << "a silent connection";

  int slow = connect_to(s.port);
  const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  size_t sent = 0;
  while (sent < head.size() && !closed_now(slow)) {
    send_all(slow, head.substr(sent++, 1));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(sent, head.size()) << "a head sent a byte at a time is cut off";

  int kept = connect_to(s.port);
  send_all(kept, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  auto first = next_within(*s.server, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target(), "/first");
  ASSERT_TRUE(http_respond(*first, 204, {}, std::nullopt));
  first.reset();
  EXPECT_TRUE(read_answer(kept).starts_with("HTTP/1.1 204"));
  EXPECT_TRUE(eventually([&] { return closed_now(kept); })) << "an idle kept-alive connection";

  // Only the head is timed: a handler may take longer than any of the limits.
  Served patient = serve({.body_limit = 10, .head_timeout = 1s, .send_stall = 1s});
  int fd = connect_to(patient.port);
  send_all(fd, "GET /patient HTTP/1.1\r\nHost: h\r\n\r\n");
  auto req = next_within(*patient.server, 5s);
  ASSERT_TRUE(req);
  std::this_thread::sleep_for(1500ms);  // the handler's time, past both limits
  ASSERT_TRUE(http_respond(*req, 200, {}, std::string("late")));
  const std::string got = read_answer(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("late")) << got;
  for (int c : {silent, slow, kept, fd}) ::close(c);
}

// Near the cap, a new connection closes the one that has waited longest for a head; requests in
// the handler's hands are never closed for room.
TEST(HttpServer, NewConnectionsGetRoomFromIdleOnes) {
  Served s = serve({.body_limit = 10, .max_connections = 8});
  std::vector<int> busy;
  std::vector<std::unique_ptr<IncomingRequest>> held;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect_to(s.port));
    send_all(busy.back(), "GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    held.push_back(next_within(*s.server, 5s));
    ASSERT_TRUE(held.back());
  }
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_to(s.port));
  EXPECT_TRUE(eventually([&] { return closed_now(idle.front()); })) << "the oldest idle one";

  int fresh = -1;
  auto req = newcomer_gets_in(*s.server, s.port, fresh);
  ASSERT_TRUE(req) << "a client that sends its head gets in";
  EXPECT_EQ(req->target(), "/fresh");
  ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
  EXPECT_TRUE(read_answer(fresh).starts_with("HTTP/1.1 204"));
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(http_respond(*held[i], 200, {}, std::string("kept")));
    const std::string got = read_answer(busy[i]);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << i << ": " << got;
  }
  for (int c : idle) ::close(c);
  for (int c : busy) ::close(c);
  ::close(fresh);
}

// The bodies being received share one budget; one that would take more than half of what is
// left is answered 503 unread, declared or counted as it arrives.
TEST(HttpServer, BodiesShareOneBudget) {
  Served s = serve({.body_limit = 100, .body_budget = 200});
  const std::string hundred(100, 'x');
  int hoarder = connect_to(s.port);
  send_all(hoarder, "POST /hoard HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" +
                        hundred.substr(0, 50));
  auto hoard = next_within(*s.server, 5s);
  ASSERT_TRUE(hoard);

  int refused = connect_to(s.port);
  send_all(refused, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + hundred);
  const std::string got = read_answer(refused);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
  EXPECT_TRUE(closed_by_peer(refused));

  // A small body still fits, and is the handler's next request.
  int small = connect_to(s.port);
  send_all(small,
           "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n" + std::string(20, 's'));
  auto req = next_within(*s.server, 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target(), "/small");
  auto body = req->read_body(100);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->bytes.size(), 20u);
  ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));

  // A chunked body is counted as it grows, and refused once it would not fit.
  int chunked = connect_to(s.port);
  send_all(chunked, "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto growing = next_within(*s.server, 5s);
  ASSERT_TRUE(growing);
  auto reading = std::async(std::launch::async, [&] { return growing->read_body(100); });
  for (int i = 0; i < 9; ++i) send_all(chunked, "a\r\n" + std::string(10, 'c') + "\r\n");
  EXPECT_FALSE(reading.get()) << "the handler's read fails";
  const std::string cut = read_answer(chunked);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 503")) << cut;
  growing.reset();

  // Once the hoarder's body is in and gone, the room is back.
  send_all(hoarder, hundred.substr(50));
  ASSERT_TRUE(hoard->read_body(100));
  ASSERT_TRUE(http_respond(*hoard, 204, {}, std::nullopt));
  hoard.reset();
  int again = connect_to(s.port);
  send_all(again, "POST /again HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + hundred);
  auto later = next_within(*s.server, 5s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->target(), "/again");
  for (int c : {hoarder, refused, small, chunked, again}) ::close(c);
}

// An answer that the client does not read is given up after the send limit: the connection, its
// thread and the answer go.
TEST(HttpServer, AClientThatReadsNothingLosesItsConnection) {
  Served s = serve({.body_limit = 10, .send_stall = 1s});
  const int before = thread_count();
  int fd = connect_to(s.port);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto req = next_within(*s.server, 5s);
  ASSERT_TRUE(req);
  const size_t size = size_t(64) << 20;
  ASSERT_TRUE(http_respond(*req, 200, {}, std::string(size, 'x')));
  req.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << "threads " << before << " -> " << thread_count();
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_LT(got.size(), size) << "the answer was cut off";
  ::close(fd);
}

// A client that keeps reading, however slowly, keeps its connection: through a small receive
// buffer the server's socket turns writable only after a large drain, far apart at this pace,
// which must not count as a client that reads nothing. The same client stopping is cut off.
TEST(HttpServer, ASlowButSteadyReaderGetsTheWholeAnswer) {
  Served s = serve({.body_limit = 10, .head_timeout = 1s, .send_stall = 1s});
  const int before = thread_count();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connect: the window
  const timeval patience{20, 0};  // a server that neither sends nor closes fails the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Small pieces at a steady pace, about 500 KB/s on a quiet machine; slower is fine, as long
  // as no second goes by without a read. False when the peer closed or reset first.
  const auto read_paced = [fd](size_t want, std::string& got) {
    char buf[2048];
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
      std::this_thread::sleep_for(4ms);
    }
    return got.size() >= want;
  };
  const size_t size = size_t(5) << 20;
  const auto ask = [&](const std::string& target) {
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto req = next_within(*s.server, 5s);
    if (!req) return false;
    EXPECT_EQ(req->target(), target);
    return bool(http_respond(*req, 200, {}, std::string(size, 'x')));
  };

  ASSERT_TRUE(ask("/steady"));
  std::string got;
  ASSERT_TRUE(read_paced(size_t(64) << 10, got));
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  ASSERT_TRUE(read_paced(head + 4 + size, got)) << "cut off after " << got.size() << " bytes";
  EXPECT_EQ(got.size(), head + 4 + size);

  // Kept alive: the next answer is read for a while, then not at all.
  ASSERT_TRUE(ask("/stops"));
  got.clear();
  EXPECT_TRUE(read_paced(size_t(512) << 10, got));
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }))
      << "threads " << before << " -> " << thread_count();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_LT(got.size(), size) << "the answer was cut off";
  ::close(fd);
}

// A stop while bodies are still arriving for requests nobody has taken: the stop does not wait on
// them, and each gets the default answer, an empty 500.
TEST(HttpServer, AStopAnswersUntakenRequestsWhoseBodiesAreArriving) {
  for (int round = 0; round < 3; ++round) {
    Served s = serve({.body_limit = size_t(4) << 20, .body_budget = size_t(256) << 20});
    std::vector<std::future<std::string>> clients;
    std::atomic<int> streaming{0};
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::async(std::launch::async, [&] {
        int fd = connect_to(s.port);
        send_all(fd,
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4000000\r\n"
                 "Expect: 100-continue\r\n\r\n");
        // The interim answer comes once the request waits in the queue.
        const std::string interim =
            read_while(fd, [](const std::string& got) { return got.ends_with("\r\n\r\n"); });
        if (!interim.starts_with("HTTP/1.1 100")) return "no interim answer: " + interim;
        ++streaming;
        const std::string chunk(1000, 'x');
        // Sends until the server answers or closes; a full body would only end the request.
        for (int sent = 0; sent < 3900; ++sent) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) break;
          if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
          std::this_thread::sleep_for(1ms);
        }
        std::string got = read_answer(fd);
        ::close(fd);
        return got;
      }));
    }
    ASSERT_TRUE(eventually([&] { return streaming == 16; }, 30s))
        << "the requests to be queued: " << streaming;
    auto stopped = std::async(std::launch::async, [&] { http_unblock(*s.server); });
    if (stopped.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the stop still waits after 60 s";
      std::_Exit(1);  // its threads wait on each other for ever
    }
    for (auto& c : clients) {
      const std::string got = c.get();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << "round " << round << ": " << got;
      EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
    }
  }
}

// A request whose client left is done with its connection: reading its body afterwards must not
// close a newer connection that the library made in the same place.
TEST(HttpServer, ABodyReadAfterTheClientLeftClosesNoOtherConnection) {
  Served s = serve({.body_limit = 100});
  const int before = thread_count();
  for (int round = 0; round < 10; ++round) {
    int gone = connect_to(s.port);
    send_all(gone, "POST /gone HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\nabcde");
    auto req = next_within(*s.server, 5s);
    ASSERT_TRUE(req);
    ::close(gone);
    ASSERT_TRUE(eventually([&] { return thread_count() <= before; }))
        << "the left connection's thread to end";
    int next = connect_to(s.port);
    send_all(next, "GET /next HTTP/1");
    ASSERT_TRUE(eventually([&] { return thread_count() > before; }))
        << "the newer connection's thread to start";
    EXPECT_FALSE(req->read_body(100)) << "the client went away";
    req.reset();
    send_all(next, ".1\r\nHost: h\r\n\r\n");
    auto served = next_within(*s.server, 5s);
    ASSERT_TRUE(served) << "round " << round << ": the newer connection was closed";
    EXPECT_EQ(served->target(), "/next");
    ASSERT_TRUE(http_respond(*served, 204, {}, std::nullopt));
    EXPECT_TRUE(read_answer(next).starts_with("HTTP/1.1 204")) << round;
    ::close(next);
  }
}

// A chunked body is kept in at most the memory it is counted for, which is never more than the
// body limit.
TEST(HttpServer, AChunkedBodyHoldsNoMoreThanTheLimit) {
  const size_t limit = 4000000;
  Served s = serve({.body_limit = limit, .body_budget = size_t(64) << 20});
  for (size_t chunk : {size_t(1000), size_t(65536)}) {
    int fd = connect_to(s.port);
    send_all(fd, "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    auto req = next_within(*s.server, 5s);
    ASSERT_TRUE(req);
    auto reading = std::async(std::launch::async, [&] { return req->read_body(limit); });
    char size_line[32];
    for (size_t sent = 0; sent < limit;) {
      const size_t n = std::min(chunk, limit - sent);
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      send_all(fd, size_line + std::string(n, 'b') + "\r\n");
      sent += n;
    }
    send_all(fd, "0\r\n\r\n");
    auto body = reading.get();
    ASSERT_TRUE(body) << chunk;
    EXPECT_EQ(body->bytes.size(), limit) << chunk;
    EXPECT_LE(body->bytes.capacity(), limit) << "chunks of " << chunk;
    ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
    EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 204"));
    ::close(fd);
  }
}

// Bodies trickled in just under the stall limit cannot hold every connection: once no idle one
// is left, a newcomer closes the body that has been arriving longest.
TEST(HttpServer, TrickledBodiesMakeRoomForNewcomers) {
  Served s =
      serve({.body_limit = 100000, .head_timeout = 1s, .body_stall = 20s, .max_connections = 8});
  std::vector<int> trickles;
  std::vector<std::unique_ptr<IncomingRequest>> held;
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 8; ++i) {
    trickles.push_back(connect_to(s.port));
    send_all(trickles.back(),
             "POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
    held.push_back(next_within(*s.server, 5s));
    ASSERT_TRUE(held.back());
    reads.push_back(std::async(std::launch::async,
                               [r = held.back().get()] { return r->read_body(100000).ok(); }));
  }
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      for (int fd : trickles) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });

  int fresh = -1;
  auto req = newcomer_gets_in(*s.server, s.port, fresh);
  ASSERT_TRUE(req) << "a client that sends its request gets in";
  EXPECT_EQ(req->target(), "/fresh");
  ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
  EXPECT_TRUE(read_answer(fresh).starts_with("HTTP/1.1 204"));
  EXPECT_FALSE(reads.front().get()) << "the oldest trickled body was closed for room";
  stop = true;
  feeder.join();
  for (int c : trickles) ::close(c);
  ::close(fresh);
  for (auto& r : reads)
    if (r.valid()) r.wait();
}

// The head check of the tests: a request without "Authorization: yes" is refused whatever its
// body holds.
bool tokenless(const HttpHead& head) {
  for (const auto& [name, value] : head.headers)
    if (name == "Authorization") return value != "yes";
  return true;
}

// Takes every request and answers it as a handler would once its body is in: 413 when it is too
// long, 401 when it was refused at its head, else 200 with the body's length.
class Answerer {
 public:
  Answerer(std::shared_ptr<HttpServer> server, size_t limit)
      : server_(std::move(server)), limit_(limit), taker_([this] { take(); }) {}
  ~Answerer() {
    http_unblock(*server_);
    taker_.join();
    for (auto& t : handlers_) t.join();
  }
  std::atomic<int> discarded_with_bytes{0};  // a refused body that was kept after all

 private:
  void take() {
    for (;;) {
      auto next = http_next_request(*server_);
      if (!next) return;
      handlers_.emplace_back([this, req = std::shared_ptr<IncomingRequest>(std::move(*next))] {
        auto body = req->read_body(limit_);
        if (!body) return;
        if (body->discarded && !body->bytes.empty()) ++discarded_with_bytes;
        const unsigned status = body->over_limit ? 413 : body->discarded ? 401 : 200;
        (void)http_respond(*req, status, {}, std::to_string(body->bytes.size()));
      });
    }
  }
  std::shared_ptr<HttpServer> server_;
  const size_t limit_;
  std::vector<std::thread> handlers_;
  std::thread taker_;
};

// The status of an answer, or 0 for none.
int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Bodies of requests refused at their heads take none of the budget, however many trickle in for
// however long: a request that may pass is let in all along.
TEST(HttpServer, RefusedBodiesTakeNoneOfTheBudget) {
  Served s = serve(
      {.body_limit = 100, .body_budget = 400, .body_stall = 1s, .refused_at_head = tokenless});
  Answerer answerer(s.server, 100);
  // 30 bodies that add up to far more than the budget, each a byte at a time under the stall
  // limit.
  std::vector<int> trickles;
  for (int i = 0; i < 30; ++i) {
    trickles.push_back(connect_to(s.port));
    send_all(trickles.back(), "POST /t HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  std::thread feeder([&] {
    while (!stop) {
      for (int fd : trickles) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++fed;
      std::this_thread::sleep_for(300ms);
    }
  });
  // Requests that may pass, a few between each two bytes of the bodies, for longer than the
  // stall limit (eight bytes): the trickled bodies live on, and the budget holds.
  int answered = 0;
  for (int round = 1; round <= 8 && answered == 3 * (round - 1); ++round) {
    EXPECT_TRUE(eventually([&] { return fed >= round; })) << "the feeder's round " << round;
    for (int i = 0; i < 3; ++i) {
      int fd = connect_to(s.port);
      send_all(fd,
               "POST /ok HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\nContent-Length: 100\r\n\r\n" +
                   std::string(100, 'b'));
      const std::string got = read_answer(fd);
      ::close(fd);
      if (status_of(got) != 200 || !got.ends_with("\r\n\r\n100")) {
        ADD_FAILURE() << "after " << answered << " answers: " << got;
        break;
      }
      ++answered;
    }
  }
  EXPECT_EQ(answered, 24);
  EXPECT_GE(fed, 8);
  stop = true;
  feeder.join();
  // Every trickled body was still arriving: none of them was cut off for the budget or a stall.
  for (int fd : trickles) EXPECT_FALSE(closed_now(fd));
  for (int fd : trickles) ::close(fd);
}

// A refused body is read and thrown away, counted up to the limit and a byte: the handler gets
// the same outcome as for a kept body, with none of its bytes.
TEST(HttpServer, ARefusedBodyIsCountedNotKept) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string head = "POST /t HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"declared, whole", head + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'), 401},
      {"declared over the limit", head + "Content-Length: 101\r\n\r\n", 413},
      {"chunked, whole",
       head + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'x') + "\r\n0\r\n\r\n",
       401},
      {"chunked past the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x') + "\r\n", 413},
      {"with the token", head + "Authorization: yes\r\nContent-Length: 3\r\n\r\nabc", 200},
  };
  // A budget smaller than a refused body: it would not get in if it were counted.
  Served s = serve({.body_limit = 100, .body_budget = 10, .refused_at_head = tokenless});
  Answerer answerer(s.server, 100);
  for (const auto& c : cases) {
    int fd = connect_to(s.port);
    send_all(fd, c.request);
    const std::string got = read_answer(fd);
    EXPECT_EQ(status_of(got), c.status) << c.name << ": " << got;
    if (c.status == 401) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n0")) << c.name << ": " << got;
    }
    ::close(fd);
  }
  EXPECT_EQ(answerer.discarded_with_bytes, 0);
}

// Near the cap, a body known to be refused is the first to make room, however fresh it is.
TEST(HttpServer, RefusedBodiesMakeRoomFirst) {
  Served s = serve({.body_limit = 1000,
                    .head_timeout = 30s,
                    .body_stall = 30s,
                    .max_connections = 8,
                    .refused_at_head = tokenless});
  std::vector<int> refused;
  std::vector<std::unique_ptr<IncomingRequest>> held;
  std::vector<std::future<bool>> reads;
  for (int i = 0; i < 8; ++i) {
    refused.push_back(connect_to(s.port));
    send_all(refused.back(), "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
    held.push_back(next_within(*s.server, 5s));
    ASSERT_TRUE(held.back());
    reads.push_back(std::async(std::launch::async,
                               [r = held.back().get()] { return r->read_body(1000).ok(); }));
  }
  int fresh = -1;
  auto req = newcomer_gets_in(*s.server, s.port, fresh,
                              "GET /fresh HTTP/1.1\r\nHost: h\r\nAuthorization: yes\r\n\r\n");
  ASSERT_TRUE(req) << "a client that may pass gets in";
  EXPECT_EQ(req->target(), "/fresh");
  ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
  EXPECT_TRUE(read_answer(fresh).starts_with("HTTP/1.1 204"));
  EXPECT_FALSE(reads.front().get()) << "the oldest refused body was closed for room";
  for (int c : refused) ::close(c);
  ::close(fresh);
  for (auto& r : reads)
    if (r.valid()) r.wait();
}

// A stop ends the connections whose bodies are still arriving, with the default answer, at once;
// a request whose body is in is still answered.
TEST(HttpServer, AStopEndsBodiesStillArriving) {
  Served s = serve({.body_limit = 1000, .body_stall = 60s});
  int trickle = connect_to(s.port);
  send_all(trickle, "POST /t HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  auto arriving = next_within(*s.server, 5s);
  ASSERT_TRUE(arriving);
  auto reading = std::async(std::launch::async, [&] { return arriving->read_body(1000).ok(); });
  int busy = connect_to(s.port);
  send_all(busy, "GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
  auto held = next_within(*s.server, 5s);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->read_body(1000));

  http_unblock(*s.server);
  // Long before the stall limit: the stop ends it, not the clock.
  const std::string got = read_answer(trickle);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_TRUE(closed_by_peer(trickle));
  EXPECT_FALSE(reading.get()) << "the handler's read fails";

  ASSERT_TRUE(http_respond(*held, 200, {}, std::string("held")));
  const std::string answer = read_answer(busy);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("held")) << answer;
  ::close(trickle);
  ::close(busy);
}

// A stop that comes while a head is looked at, before its body is awaited, still ends that body:
// the connection is busy then, which the stop takes for a request in hand.
TEST(HttpServer, AStopDuringAHeadEndsTheBodyThatFollows) {
  for (const bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "handler" : "queue");
    std::promise<void> entered, go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> first{true};
    HttpServerOptions options{
        .body_limit = 1000, .body_stall = 60s, .refused_at_head = [&](const HttpHead&) {
          if (first.exchange(false)) {
            entered.set_value();
            released.wait();
          }
          return false;
        }};
    if (handler)
      options.handler = [](std::unique_ptr<IncomingRequest> req) {
        (void)http_respond(*req, 200, {}, std::string("ok"));
      };
    Served s = serve(options);
    int fd = connect_to(s.port);
    send_all(fd, "POST /t HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
    const bool looked = entered.get_future().wait_for(20s) == std::future_status::ready;
    http_unblock(*s.server);
    go.set_value();
    ASSERT_TRUE(looked);
    // Long before the stall limit.
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
}

// Servers that share slots share one cap: the requests that a stopped server still holds count
// for its successor, which makes room among its own connections.
TEST(HttpServer, SharedSlotsCountEveryServer) {
  auto slots = http_connection_slots(8);
  // The idle connections are closed for room, not by the head limit.
  Served old = serve({.body_limit = 10, .head_timeout = 60s, .slots = slots});
  std::vector<int> busy;
  std::vector<std::unique_ptr<IncomingRequest>> held;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(connect_to(old.port));
    send_all(busy.back(), "GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    held.push_back(next_within(*old.server, 5s));
    ASSERT_TRUE(held.back());
  }
  http_unblock(*old.server);

  Served next = serve({.body_limit = 10, .head_timeout = 60s, .slots = slots});
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to(next.port));
  // Of 10 idle connections, the successor keeps 3 beside the 4 held ones and the room kept for a
  // newcomer: 7 are closed (with a cap of its own it would close 3).
  EXPECT_TRUE(eventually([&] {
    int closed = 0;
    for (int fd : idle) closed += closed_now(fd) ? 1 : 0;
    return closed >= 6;
  })) << "the successor closes idle connections as if it held the stopped server's";

  int fresh = -1;
  auto req = newcomer_gets_in(*next.server, next.port, fresh);
  ASSERT_TRUE(req);
  ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
  EXPECT_TRUE(read_answer(fresh).starts_with("HTTP/1.1 204"));
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(http_respond(*held[i], 200, {}, std::string("kept")));
    EXPECT_TRUE(read_answer(busy[i]).starts_with("HTTP/1.1 200")) << i;
  }
  for (int c : idle) ::close(c);
  for (int c : busy) ::close(c);
  ::close(fresh);
}

// A handler gets each request on its connection's thread once nothing of its body is left to
// wait for, whole or known to be over the limit; it answers at once, or keeps the request and
// answers from elsewhere while the connection waits.
TEST(HttpServer, AHandlerTakesEachRequestOnItsConnectionsThread) {
  struct Seen {
    std::string target;
    bool handling = false;
    std::string body;
    bool over = false;
    bool discarded = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::unique_ptr<IncomingRequest> kept;
  Served s =
      serve({.body_limit = 10,
             .refused_at_head = [](const HttpHead& head) { return head.target == "/refused"; },
             .handler =
                 [&](std::unique_ptr<IncomingRequest> req) {
                   Seen got{req->target(), http_handling()};
                   auto body = req->read_body(10);
                   if (body)
                     got.body = body->bytes, got.over = body->over_limit,
                     got.discarded = body->discarded;
                   const bool over = got.over;
                   std::lock_guard lock(m);
                   seen.push_back(std::move(got));
                   cv.notify_all();
                   if (req->target() == "/throw") throw std::runtime_error("thrown");
                   if (req->target() == "/later") {
                     kept = std::move(req);
                     return;
                   }
                   (void)http_respond(*req, over ? 413 : 200, {}, body ? body->bytes : "");
                 }});
  EXPECT_FALSE(http_handling());

  int fd = connect_to(s.port);
  // A body in two pieces: the handler reading it on the connection's thread at its head would
  // never see the second.
  send_all(fd, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe");
  std::this_thread::sleep_for(50ms);
  send_all(fd, "llo");
  EXPECT_TRUE(read_answer(fd).ends_with("\r\n\r\nhello"));
  send_all(fd, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 200")) << "the same connection goes on";

  send_all(fd, "GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return kept != nullptr; }));
  }
  bool elsewhere_handling = true;
  std::thread([&] {
    elsewhere_handling = http_handling();
    (void)http_respond(*kept, 202, {}, std::string("later"));
  }).join();
  EXPECT_FALSE(elsewhere_handling);
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 202"));

  send_all(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 500")) << "a throwing handler's request";
  ::close(fd);
  // Refused at its head: counted and thrown away, then handed over all the same.
  fd = connect_to(s.port);
  send_all(fd, "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_TRUE(read_answer(fd).starts_with("HTTP/1.1 200"));
  ::close(fd);

  // Over the limit: declared (answered before the body, no interim 100) and chunked unending.
  for (const std::string head :
       {"POST /declared HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n",
        "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n"
        "6\r\nghijkl\r\n"}) {
    int over = connect_to(s.port);
    send_all(over, head);
    const std::string got = read_answer(over);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    ::close(over);
  }

  std::lock_guard lock(m);
  const std::vector<std::pair<std::string, std::string>> want = {{"/a", "hello"},
                                                                 {"/b", ""},
                                                                 {"/later", ""},
                                                                 {"/throw", ""},
                                                                 {"/refused", ""},
                                                                 {"/declared", ""},
                                                                 {"/chunked", "abcdefghij"}};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].target, want[i].first);
    EXPECT_EQ(seen[i].body, want[i].second) << seen[i].target;
    EXPECT_EQ(seen[i].over, i >= 5) << seen[i].target;
    EXPECT_EQ(seen[i].discarded, want[i].first == "/refused") << seen[i].target;
    EXPECT_TRUE(seen[i].handling) << seen[i].target;
  }
}

// A body that the clock ends as its last bytes are being taken: its client gets the empty 500,
// and the handler never gets the request. Many bodies end right at the stall limit, a little
// before or after, so that the two meet.
TEST(HttpServer, ABodyTheClockEndedNeverReachesTheHandler) {
  std::mutex m;
  std::vector<std::string> handled;
  Served s = serve(
      {.body_limit = 10, .body_stall = 200ms, .handler = [&](std::unique_ptr<IncomingRequest> req) {
         {
           std::lock_guard lock(m);
           handled.push_back(req->target());
         }
         auto body = req->read_body(10);
         (void)http_respond(*req, 200, {}, std::string("ok"));
       }});
  for (int round = 0; round < 30; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 64; ++i) {
      fds.push_back(connect_to(s.port));
      send_all(fds.back(), "POST /" + std::to_string(round) + "-" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nx");
    }
    // The last bytes near the moment the clock ends the bodies.
    std::this_thread::sleep_for(190ms);
    for (int fd : fds) {
      send_all(fd, "y");
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      const std::string target = "/" + std::to_string(round) + "-" + std::to_string(i);
      const std::string got = read_answer(fds[i]);
      ::close(fds[i]);
      const int status = status_of(got);
      std::lock_guard lock(m);
      const bool seen = std::find(handled.begin(), handled.end(), target) != handled.end();
      EXPECT_TRUE(status == 200 || !seen)
          << target << " reached the handler, its client got: " << got;
    }
  }
}

// Near the cap, a request refused at its head holds nothing worth keeping in any phase: held by
// the handler, or with its answer read slowly, it makes room for a newcomer. A client that may
// pass keeps its connection while it reads its answer, however slowly.
TEST(HttpServer, RefusedRequestsMakeRoomInEveryPhase) {
  struct Case {
    const char* name;
    bool answered;  // the handler answers, with more than the client takes at once
    bool may_pass;  // the held requests carry what the head check lets in
  };
  const Case cases[] = {
      {"refused, held by the handler", false, false},
      {"refused, its answer read slowly", true, false},
      {"let in, its answer read slowly", true, true},
  };
  const std::string token = "Authorization: yes\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serve({.body_limit = 10,
                      .head_timeout = 60s,
                      .send_stall = 60s,
                      .max_connections = 8,
                      .refused_at_head = tokenless});
    std::vector<int> held_fds;
    std::vector<std::unique_ptr<IncomingRequest>> held;
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(s.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held_fds.push_back(fd);
      send_all(fd, "GET /held HTTP/1.1\r\nHost: h\r\n" + (c.may_pass ? token : "") + "\r\n");
      held.push_back(next_within(*s.server, 5s));
      ASSERT_TRUE(held.back());
      if (!c.answered) continue;
      ASSERT_TRUE(http_respond(*held.back(), 200, {}, std::string(size_t(8) << 20, 'x')));
      // Its answer is being sent: the first bytes came.
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
    }
    int fresh = -1;
    auto req = newcomer_gets_in(*s.server, s.port, fresh,
                                "GET /fresh HTTP/1.1\r\nHost: h\r\n" + token + "\r\n");
    if (c.may_pass) {
      int open = 0;
      for (int fd : held_fds) open += closed_now(fd) ? 0 : 1;
      EXPECT_EQ(open, 8) << "no connection reading its answer is closed for room";
    } else {
      EXPECT_TRUE(req) << "a client that may pass gets in";
      if (req) {
        EXPECT_EQ(req->target(), "/fresh");
        ASSERT_TRUE(http_respond(*req, 204, {}, std::nullopt));
        EXPECT_TRUE(read_answer(fresh).starts_with("HTTP/1.1 204"));
      }
      // What is left of its answer, if any, then the end; a connection left open would give
      // the whole answer and then nothing until the deadline.
      std::string rest;
      char buf[65536];
      bool ended = false;
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd p{held_fds.front(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t n = ::recv(held_fds.front(), buf, sizeof buf, 0);
        if (n <= 0) ended = true;
        if (n > 0) rest.append(buf, size_t(n));
      }
      EXPECT_TRUE(ended) << "the oldest refused request was closed for room";
      EXPECT_LT(rest.size(), size_t(8) << 20);
    }
    for (int fd : held_fds) ::close(fd);
    ::close(fresh);
  }
}

}  // namespace
}  // namespace platform

// A small HTTP/1.1 server on libmicrohttpd for a local endpoint: every connection gets a thread
// of its own, parsed requests go to the server's handler on that thread or wait in a queue for
// `http_next_request`, and a request's handler may take its time (the connection's thread waits
// for the answer). Requests reach the handler as
// they were sent: the target is not decoded or normalised, headers keep their arrival order and
// repeats, and the body is read only as far as the handler asks.
//
// Any local program can reach such an endpoint, so the server bounds what a client that never
// finishes holds: time for each request head, silence within a body or while an answer is read,
// the connections held at once and the memory of all bodies being received.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A TCP socket listening on 127.0.0.1:`port` with address reuse (never port reuse), close-on-exec,
// with the given backlog.
Result<UniqueFd> tcp_listen_loopback(uint16_t port, int backlog = 128);

struct HttpBody {
  std::string bytes;        // at most the limit asked for
  bool over_limit = false;  // the body is longer than the limit; the rest was not read
  bool discarded = false;   // refused at its head: its bytes were counted, not kept (none here)
};

// A request head as it arrived, for a server's check of it.
struct HttpHead {
  const std::string& method;
  const std::string& target;   // exactly as sent
  const HttpHeaders& headers;  // in arrival order, repeats kept
};

struct IncomingRequestState;

// One request, answered at most once. Any thread. Dropping it unanswered gives the client the
// server's default answer, an empty 500.
class IncomingRequest {
 public:
  explicit IncomingRequest(std::shared_ptr<IncomingRequestState> state);
  ~IncomingRequest();
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  const std::string& method() const;
  const std::string& target() const;   // exactly as sent: path and query, no decoding
  const HttpHeaders& headers() const;  // in arrival order, repeats kept

  // Reads the body up to `limit` bytes (at most the server's body limit); a longer body (declared
  // or counted as it arrives) is reported as over the limit and not read further. Fails when the
  // client goes away or stops sending, or the server answered the request itself; the request is
  // then answered and closed by the server.
  Result<HttpBody> read_body(size_t limit);

  std::shared_ptr<IncomingRequestState> state() const { return state_; }

 private:
  std::shared_ptr<IncomingRequestState> state_;
};

class HttpServer;
class HttpConnectionSlots;

// One cap on the connections held at once by every server given it (0: the default); a server
// still makes room among its own connections only.
std::shared_ptr<HttpConnectionSlots> http_connection_slots(unsigned max_connections = 0);

struct HttpServerOptions {
  // No request body is kept beyond this: a longer one is answered as soon as it is known to be.
  size_t body_limit = 0;
  // All bodies being received at once. A body is let in only while it takes at most half of
  // what is left, so large bodies never take the room that small ones need; one that does not
  // fit is answered 503 with Retry-After, unread.
  size_t body_budget = size_t(32) << 20;
  // A connection waits this long for each request head, from its start or from the end of the
  // previous answer (once the client has read it); then it is closed. This bounds idle
  // keep-alive connections too.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(10);
  // The longest silence within a body; then the request gets an empty 500 and is closed.
  std::chrono::milliseconds body_stall = std::chrono::seconds(30);
  // The longest time a client may read nothing of an answer; then its connection is closed. A
  // client that keeps taking bytes, however few, keeps it.
  std::chrono::seconds send_stall = std::chrono::seconds(30);
  // Connections held at once; 0: `default_max_connections()`. Near the cap a new connection
  // closes one whose request is known to be refused (see below), in whatever phase, else the
  // one that has waited longest for a request head or, with none left, the one whose body has
  // been arriving longest (for at least the head limit).
  unsigned max_connections = 0;
  // Servers given the same slots share their cap in place of `max_connections`, so that one
  // stopped while its last requests finish and its successor hold no more than one server.
  std::shared_ptr<HttpConnectionSlots> slots;
  // Asked on the connection's thread when a request head arrives (it must not throw; it may
  // wait): true when the handler will refuse the request whatever its body holds. Such a body is
  // counted, up to the body limit and a byte, and thrown away: it takes nothing of the budget,
  // and until the request is done its connection holds nothing worth keeping, its answer being
  // read included. The handler still gets the request and answers it.
  std::function<bool(const HttpHead&)> refused_at_head;
  // When given, each request is handed to it on its connection's own thread once its body is in
  // (or known to be over the limit), in place of the queue of `http_next_request`: no other
  // thread is woken on its way. It may answer at once or keep the request and answer it later
  // from any thread; the connection's thread waits for the answer either way. It must not throw,
  // nor drop the last reference to its server (`http_handling` tells when a thread is in it).
  std::function<void(std::unique_ptr<IncomingRequest>)> handler;
  // The stack of each connection's thread; 0: a small one, enough for the server's own work.
  size_t thread_stack = 0;
};

// Whether the calling thread is in a server's handler.
bool http_handling();

// A quarter of the soft limit of open descriptors, between 16 and 2,048: the rest of the program
// keeps what it needs.
unsigned default_max_connections();

// Makes a server on `listener` (already bound and listening); it takes the socket.
Result<std::shared_ptr<HttpServer>> http_listen(UniqueFd listener,
                                                const HttpServerOptions& options);
// Waits for the next request; fails once `http_unblock` was called or the listener failed (it
// stopped listening: the server then closes it and takes no more requests).
Result<std::unique_ptr<IncomingRequest>> http_next_request(HttpServer& server);
// Makes the waiting (or next) `http_next_request` fail, closes the listening socket, the idle
// connections and those whose bodies are still arriving (these get the default answer, an empty
// 500) at once; requests whose bodies are in are still answered, each with "Connection: close",
// and those not yet taken get the default answer.
// The server's threads end when the last reference to it goes.
void http_unblock(HttpServer& server);
// Sends the answer: status, headers in the given order (a malformed one is left out), and a body
// when given. The server adds its own date and length headers and the reason phrase.
Result<void> http_respond(IncomingRequest& request, unsigned status, const HttpHeaders& headers,
                          std::optional<std::string> body);

}  // namespace platform

// A small HTTP/1.1 server on libmicrohttpd for a local endpoint: every connection gets a thread
// of its own, parsed requests wait in a queue for `http_next_request`, and a request's handler may
// take its time (the connection's thread waits for the answer). Requests reach the handler as
// they were sent: the target is not decoded or normalised, headers keep their arrival order and
// repeats, and the body is read only as far as the handler asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A TCP socket listening on 127.0.0.1:`port` with address reuse (never port reuse), close-on-exec,
// with the given backlog.
Result<UniqueFd> tcp_listen_loopback(uint16_t port, int backlog = 128);

struct HttpBody {
  std::string bytes;        // at most the limit asked for
  bool over_limit = false;  // the body is longer than the limit; the rest was not read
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
  // client goes away or stops sending; the request is then dropped and its connection closed.
  Result<HttpBody> read_body(size_t limit);

  std::shared_ptr<IncomingRequestState> state() const { return state_; }

 private:
  std::shared_ptr<IncomingRequestState> state_;
};

class HttpServer;

// Makes a server on `listener` (already bound and listening); it takes the socket. No request
// body is kept beyond `body_limit` bytes: a longer one is answered as soon as it is known to be.
Result<std::shared_ptr<HttpServer>> http_listen(UniqueFd listener, size_t body_limit);
// Waits for the next request; fails once `http_unblock` was called or the listener failed.
Result<std::unique_ptr<IncomingRequest>> http_next_request(HttpServer& server);
// Makes the waiting (or next) `http_next_request` fail, closes the listening socket and the idle
// connections at once; requests in progress are still answered, each with "Connection: close".
// The server's threads end when the last reference to it goes.
void http_unblock(HttpServer& server);
// Sends the answer: status, headers in the given order (a malformed one is left out), and a body
// when given. The server adds its own date and length headers and the reason phrase.
Result<void> http_respond(IncomingRequest& request, unsigned status, const HttpHeaders& headers,
                          std::optional<std::string> body);

}  // namespace platform

// The HTTP client for outside peers (the service's website, the update feed), on libcurl.
//
// A call sends the request and gives the answer's status and headers as soon as the final
// header block is in; the body is then read into memory, into a sink as it arrives, or dropped
// (dropping the response ends the transfer). TLS peer and host checks are always on and use the
// system's CA store; the bundle is parsed once per process (thread-safe) and again only when the
// file at its path changes, while connections and TLS sessions stay with their client. Redirects
// are followed only to https and never carry `Authorization` to another origin. The proxy is chosen
// here from the environment, not by libcurl's own lookup.
//
// A client serves one call at a time and may be reused for the next (its connections are kept);
// a response must be read or dropped before the next call on the same client. Every call blocks:
// use it off the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace platform {

// Initialises libcurl. Call once at start, before any other thread runs; later calls do nothing.
void http_global_init();

struct HttpHeader {
  std::string name;  // as the peer wrote it
  std::string value;
};

struct HttpOptions {
  std::string user_agent;
  // For the whole call, from its start to the end of reading the body. Zero: no limit.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // For connecting (name lookup, TCP and TLS). Zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // The call fails when no byte arrives for this long. Zero: no such limit.
  std::chrono::milliseconds stall_limit{0};
  // The call fails when fewer than `lowest_rate` bytes of the body a second arrive over a
  // `rate_window`, the windows counted from the start of the call and again from the start of
  // reading the body. Either zero: no such limit.
  size_t lowest_rate = 0;
  std::chrono::milliseconds rate_window{0};
  long max_redirects = 10;
  // Refuse any address that is not https, also the first one (redirects are always https only).
  bool https_only = false;
  size_t header_block_cap = 64 * 1024;
  // A CA bundle in place of the system's, for tests that run their own peer. Peer and host
  // checks stay on either way.
  std::string ca_bundle;
};

struct HttpRequest {
  std::string method = "GET";  // GET and POST; another one is sent as written
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // none: no body at all
};

// Sets the body to the JSON text of `value` (indented by two blanks) and its Content-Type.
void set_json_body(HttpRequest& request, const nlohmann::json& value);

// Receives the body in pieces as they arrive. A failure ends the transfer with its text.
using BodySink = std::function<Result<void>(std::string_view piece)>;
// A sink writing every piece to a descriptor (at its current offset).
BodySink fd_sink(int fd);

class HttpClient;
struct HttpTransfer;

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const { return status_; }
  // The status line's reason phrase, or the usual one for the status when the peer sent none.
  const std::string& reason() const { return reason_; }
  // The final answer's headers, in arrival order, duplicates kept.
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The address that gave this answer, after redirects.
  const std::string& final_url() const { return final_url_; }

 private:
  friend Result<HttpResponse> http_request(HttpClient&, HttpRequest);
  friend Result<void> read_body_into(HttpResponse&, size_t, const BodySink&);
  explicit HttpResponse(std::shared_ptr<HttpTransfer> t);
  void drop();

  std::shared_ptr<HttpTransfer> transfer_;
  unsigned long generation_ = 0;
  long status_ = 0;
  std::string reason_;
  std::vector<HttpHeader> headers_;
  std::string final_url_;
};

class HttpClient {
 public:
  // Never fails; a libcurl that cannot make a handle fails each call instead.
  explicit HttpClient(HttpOptions options);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

 private:
  friend Result<HttpResponse> http_request(HttpClient&, HttpRequest);
  std::shared_ptr<HttpTransfer> transfer_;
};

// Sends the request and waits for the final answer's header block. Statuses of 400 and more
// are answers, not failures; a failure is a transport one, worded by the client.
Result<HttpResponse> http_request(HttpClient& client, HttpRequest request);

// Reads the whole body into `sink`; more than `limit` bytes, a read error or a sink failure is
// a failure. The response's body can be read once.
Result<void> read_body_into(HttpResponse& response, size_t limit, const BodySink& sink);
// The whole body, at most `limit` bytes.
Result<std::string> read_body_capped(HttpResponse& response, size_t limit);
// The whole body, at most 10 MiB, parsed as JSON; any failure gives null.
nlohmann::json read_json_body(HttpResponse& response);

// Pure parts, for tests.

// The proxy and the hosts that bypass it, from an environment lookup: the first of ALL_PROXY,
// all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and a valid proxy
// address; NO_PROXY, else no_proxy. An empty proxy means none.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice choose_proxy(const std::function<const char*(const char*)>& getenv);
bool valid_proxy_address(std::string_view text);

// One line of a header block as libcurl hands it over (with its line end).
struct HeaderLine {
  enum Kind { kStatus, kField, kContinuation, kEnd, kBad } kind;
  long status = 0;
  std::string reason;  // kStatus
  std::string name;    // kField
  std::string value;   // kField, kContinuation
};
HeaderLine parse_header_line(std::string_view line);
std::string usual_reason(long status);

}  // namespace platform

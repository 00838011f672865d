/*
 * Raw socket work for the HTTP server: TCP counters that the clock reads to judge progress, and
 * answers built and written straight to the socket with a bounded drain before closing.
 */
#include "platform/http/server_wire.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/base/ascii.h"

namespace platform {

uint64_t bytes_taken(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // A failed call reads as 0 bytes taken.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_acked;
}

int bytes_unsent(int fd) {
  int n = 0;
  // Any error reads as nothing unsent.
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

std::string answer_bytes(unsigned status, const HttpHeaders& headers,
                         const std::optional<std::string>& body) {
  const char* reason = MHD_get_reason_phrase_for(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "") + "\r\n";
  bool has_close = false;
  for (const auto& [name, value] : headers) {
    // Headers with an empty name or a line break are skipped so they cannot split the head; a
    // caller's own Connection header replaces the added close.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    if (ascii_iequals(name, MHD_HTTP_HEADER_CONNECTION)) has_close = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_close) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n";
  if (body) out += *body;
  return out;
}

void write_past_library(int fd, const std::string& out) {
  using Clock = std::chrono::steady_clock;
  if (fd < 0) return;
  size_t done = 0;
  // One 2-second deadline bounds the write and the drain together.
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (done < out.size() && Clock::now() < until) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The socket is full or interrupted: wait up to 100 ms for room, then retry.
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    // The drain ends at the client's close or a hard error.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

void send_stalled(int fd) {
  // Built once; MSG_DONTWAIT keeps the send from ever blocking.
  static const std::string kStalled = answer_bytes(500, {}, std::nullopt);
  (void)::send(fd, kStalled.data(), kStalled.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace platform

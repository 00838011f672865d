// Load generator for the control endpoint: JSON-RPC calls per second, p50 and p99 over 1 and 32
// keep-alive connections, each connection one thread sending its next request when the answer is
// in. In the same run a bare libmicrohttpd responder (thread per connection, as the endpoint)
// answers the same JSON on another loopback port, as the baseline.
//
//   control_bench PORT TOKEN [SECONDS]
//
// PORT and TOKEN are those of a running endpoint whose hub page is the fixture hub of
// tests/e2e/sites/control (bench/control_bench.mjs starts it). Measured:
//   (a) baseline: POST "[]" to the bare responder;
//   (b) POST "[]" to "/control", which the shell answers itself after all its checks;
//   (c) "ping" on "/control", forwarded to the hub page and answered there;
// and the hub page's own command round trip (obx_info in a loop, asked for over "/control").
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kBatchAnswer[] =
    R"({"error":{"code":-32600,"message":"Batches are not supported"},"id":null,"jsonrpc":"2.0"})";

MHD_Result baseline_access(void*, MHD_Connection* c, const char*, const char*, const char*,
                           const char*, size_t* upload_size, void** con_cls) {
  if (!*con_cls) {
    *con_cls = reinterpret_cast<void*>(1);
    return MHD_YES;
  }
  if (*upload_size) {
    *upload_size = 0;
    return MHD_YES;
  }
  MHD_Response* r = MHD_create_response_from_buffer(
      std::strlen(kBatchAnswer), const_cast<char*>(kBatchAnswer), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Type", "application/json");
  MHD_Result ok = MHD_queue_response(c, 400, r);
  MHD_destroy_response(r);
  return ok;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads its whole answer; gives the status.
int exchange(int fd, const std::string& req, std::string& buf) {
  size_t done = 0;
  while (done < req.size()) {
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    done += size_t(n);
  }
  buf.clear();
  char tmp[8192];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = 0;
      size_t at = buf.find("Content-Length:");
      if (at == std::string::npos) at = buf.find("content-length:");
      if (at != std::string::npos && at < end)
        cl = std::strtoul(buf.c_str() + at + 15, nullptr, 10);
      if (buf.size() >= end + 4 + cl) return std::atoi(buf.c_str() + 9);
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return -1;
    buf.append(tmp, size_t(n));
  }
}

std::string post(uint16_t port, const std::string& token, const std::string& body) {
  return "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct Figures {
  double per_second = 0, p50_ms = 0, p99_ms = 0;
};

Figures load(uint16_t port, const std::string& request, int expect, int connections,
             double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = connect_to(port);
      std::string buf;
      auto& mine = lat[size_t(i)];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        int status = exchange(fd, request, buf);
        if (status != expect) {
          ++bad;
          ::close(fd);
          fd = connect_to(port);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (bad) std::fprintf(stderr, "%d answers had an unexpected status\n", bad.load());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = double(all.size()) / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
  return f;
}

void print(const char* what, int conns, const Figures& f) {
  std::printf("%-34s %2d conn  %9.0f calls/s  p50 %7.3f ms  p99 %7.3f ms\n", what, conns,
              f.per_second, f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: control_bench PORT TOKEN [SECONDS]\n");
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  const std::string token = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;

  uint16_t base_port = 0;
  MHD_Daemon* baseline = nullptr;
  for (uint16_t p = 47750; p < 47800 && !baseline; ++p) {
    baseline = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, p, nullptr,
        nullptr, baseline_access, nullptr, MHD_OPTION_END);
    if (baseline) base_port = p;
  }
  if (!baseline) {
    std::fprintf(stderr, "the baseline responder could not start\n");
    return 1;
  }

  const std::string batch = post(port, token, "[]");
  const std::string base_batch = post(base_port, token, "[]");
  const std::string ping = post(port, token, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");

  std::string buf;
  {
    int fd = connect_to(port);
    if (exchange(fd, ping, buf) != 200 || buf.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "the hub page does not answer ping: %s\n", buf.c_str());
      return 1;
    }
    ::close(fd);
  }

  std::printf("control endpoint on %u, baseline on %u, %.1f s per figure\n", port, base_port,
              seconds);
  double page_rate = 0;
  for (int conns : {1, 32}) {
    Figures a = load(base_port, base_batch, 400, conns, seconds);
    Figures b = load(port, batch, 400, conns, seconds);
    Figures c = load(port, ping, 200, conns, seconds);
    print("(a) baseline, bare libmicrohttpd", conns, a);
    print("(b) [] on /control, shell's answer", conns, b);
    print("(c) ping answered by the hub page", conns, c);
    std::printf("    (b)/(a): %.2f of the calls/s, p99 %.2f times\n", b.per_second / a.per_second,
                b.p99_ms / a.p99_ms);
    if (conns == 32) {
      int fd = connect_to(port);
      const int n = 2000;
      std::string req = post(port, token,
                             R"({"jsonrpc":"2.0","id":2,"method":"info-loop","params":{"n":)" +
                                 std::to_string(n) + "}}");
      if (exchange(fd, req, buf) == 200) {
        auto body = platform::Json::parse(buf.substr(buf.find("\r\n\r\n") + 4));
        page_rate = double(n) / body["result"]["ms"].get<double>() * 1000.0;
      }
      ::close(fd);
      std::printf("    page's own obx_info round trip: %.0f calls/s\n", page_rate);
      if (page_rate > 0) {
        std::printf("    (c)/(page round trip): %.2f of the rate, p99 %.3f ms\n",
                    c.per_second / page_rate, c.p99_ms);
      }
    }
  }
  MHD_stop_daemon(baseline);
  return 0;
}

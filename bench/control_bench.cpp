// Load generator for the control endpoint: JSON-RPC calls per second, p50 and p99 over 1 and 32
// keep-alive connections, each connection one thread sending its next request when the answer is
// in. In the same run a bare libmicrohttpd responder (thread per connection, as the endpoint)
// answers the same JSON on another loopback port, as the baseline.
//
//   control_bench PORT TOKEN [SECONDS] [IDLE] [ROUNDS]
//
// PORT and TOKEN are those of a running endpoint whose hub page is the fixture hub of
// tests/e2e/sites/control (bench/control_bench.mjs starts it). Measured:
//   (a) baseline: POST "[]" to the bare responder;
//   (b) POST "[]" to "/control", which the shell answers itself after all its checks;
//   (c) "ping" on "/control", forwarded to the hub page and answered there;
// and the hub page's own command round trip (obx_info in a loop, asked for over "/control").
// Then (b) and (c) again while IDLE connections (default 1000; 0 leaves this out) that never
// send a byte are held open, each one that the endpoint closes opened again at once, as a
// program that wants to keep the endpoint busy would; set against (b) and (c) without them, in
// ROUNDS (default 3) that take turns.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.h"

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
  double connect_ms = 0;  // until the last connection was up, before the clock started
  int reconnects = 0;     // connections the endpoint closed or refused during the run
};

// Calls/s and latencies of keep-alive connections in a steady state: the clock starts once every
// connection is up.
Figures load(uint16_t port, const std::string& request, int expect, int connections,
             double seconds) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(connections));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::latch up(connections), go(1);
  const auto t_connect = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = connect_to(port);
      up.count_down();
      go.wait();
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
  up.wait();
  auto start = Clock::now();
  go.count_down();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) return {};
  std::sort(all.begin(), all.end());
  Figures f;
  f.per_second = double(all.size()) / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
  f.connect_ms = std::chrono::duration<double, std::milli>(start - t_connect).count();
  f.reconnects = bad.load();
  return f;
}

// The figures of the run with the median calls/s.
Figures median_of(std::vector<Figures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Figures& x, const Figures& y) { return x.per_second < y.per_second; });
  return runs[runs.size() / 2];
}

// Holds `count` connections open that send nothing, opening a new one for each that the server
// closes, on a thread of its own.
class IdleHolder {
 public:
  IdleHolder(uint16_t port, int count) : port_(port), fds_(size_t(count), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleHolder() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connections opened so far, and of them those established and not closed.
  long opened() const { return opened_.load(); }
  int established() const { return established_.load(); }

 private:
  int open_one() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    ++opened_;
    return fd;
  }

  void run() {
    std::vector<pollfd> polled(fds_.size());
    std::vector<bool> up(fds_.size(), false);
    while (!stop_) {
      int n_up = 0;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = open_one();
          up[i] = false;
        }
        // Writable once connected; readable (end of stream or error) once the server closes.
        polled[i] = pollfd{fds_[i], short(up[i] ? POLLIN : POLLOUT), 0};
        n_up += up[i];
      }
      established_ = n_up;
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        const short ev = polled[i].revents;
        if (!ev) continue;
        if (ev & (POLLIN | POLLERR | POLLHUP)) {
          ::close(fds_[i]);
          fds_[i] = -1;
        } else if (ev & POLLOUT) {
          up[i] = true;
        }
      }
    }
  }

  const uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::atomic<int> established_{0};
  std::thread thread_;
};

void print(const char* what, int conns, const Figures& f) {
  std::printf("%-34s %2d conn  %9.0f calls/s  p50 %7.3f ms  p99 %7.3f ms", what, conns,
              f.per_second, f.p50_ms, f.p99_ms);
  if (f.reconnects) std::printf("  (%d reconnects)", f.reconnects);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: control_bench PORT TOKEN [SECONDS] [IDLE] [ROUNDS]\n");
    return 2;
  }
  const uint16_t port = uint16_t(std::atoi(argv[1]));
  const std::string token = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
  const int idle = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 3;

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
  Figures plain_b[2], plain_c[2];
  const int kConns[2] = {1, 32};
  for (int k = 0; k < 2; ++k) {
    const int conns = kConns[k];
    Figures a = load(base_port, base_batch, 400, conns, seconds);
    Figures b = plain_b[k] = load(port, batch, 400, conns, seconds);
    Figures c = plain_c[k] = load(port, ping, 200, conns, seconds);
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

  if (idle > 0) {
    // Rounds with and without the idle connections take turns, so that a machine that grows
    // busier or calmer meanwhile weighs on both alike; the medians are set against each other.
    std::printf(
        "with %d idle connections held open (each one the endpoint closes opened again), "
        "%d rounds each with and without them:\n",
        idle, rounds);
    for (int k = 0; k < 2; ++k) {
      std::vector<Figures> with_b, with_c, without_b, without_c;
      long reopened = 0;
      double held_seconds = 0;
      int established = 0;
      for (int round = 0; round < rounds; ++round) {
        {
          IdleHolder holder(port, idle);
          // The endpoint takes what fits; wait for the holder to have tried them all.
          while (holder.opened() < idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const long opened_before = holder.opened();
          const auto t0 = Clock::now();
          with_b.push_back(load(port, batch, 400, kConns[k], seconds));
          with_c.push_back(load(port, ping, 200, kConns[k], seconds));
          held_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
          reopened += holder.opened() - opened_before;
          established = holder.established();
        }
        without_b.push_back(load(port, batch, 400, kConns[k], seconds));
        without_c.push_back(load(port, ping, 200, kConns[k], seconds));
      }
      const Figures b_idle = median_of(with_b), c_idle = median_of(with_c);
      const Figures b_plain = median_of(without_b), c_plain = median_of(without_c);
      print("(b) [] on /control, idle held", kConns[k], b_idle);
      print("(b) [] on /control, none held", kConns[k], b_plain);
      print("(c) ping, idle held", kConns[k], c_idle);
      print("(c) ping, none held", kConns[k], c_plain);
      std::printf(
          "    (b) idle/none: %.2f of the calls/s, p99 %.2f times; (c) idle/none: %.2f of "
          "the calls/s, p99 %.2f times\n",
          b_idle.per_second / b_plain.per_second, b_idle.p99_ms / b_plain.p99_ms,
          c_idle.per_second / c_plain.per_second, c_idle.p99_ms / c_plain.p99_ms);
      std::printf("    idle connections: %d established at the end, %.0f opened again per second\n",
                  established, double(reopened) / held_seconds);
    }
  }
  MHD_stop_daemon(baseline);
  return 0;
}

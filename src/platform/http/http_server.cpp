#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/ascii.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server that is going away waits for answers already handed over to be sent.
constexpr auto kSendGrace = std::chrono::seconds(10);
// How often the listening socket is looked at: the library does not notice when it breaks.
constexpr auto kListenerCheck = std::chrono::seconds(1);
// The library's connection threads run little code of ours; a small stack is kept by the C
// library for the next thread, so that connections come and go cheaply.
constexpr size_t kConnectionStack = 256 * 1024;

// Set while the thread runs a server's handler.
thread_local bool t_handling = false;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The bytes of answers that the peer has acknowledged on this connection so far: they grow
// while the client reads, however slowly, and stand still when it reads nothing.
uint64_t bytes_taken(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_bytes_acked;
}

// The bytes written to the socket that the peer has not acknowledged yet.
int bytes_unsent(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

// The bytes of all bodies being received at once. Every request with a body asks it, so it
// takes no lock.
class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : total_(total) {}
  // Takes `n` bytes when they are at most half of what is left.
  bool take(size_t n) {
    size_t used = used_.load();
    do {
      if (n > (total_ - used) / 2) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(size_t n) {
    size_t used = used_.load();
    while (!used_.compare_exchange_weak(used, used - std::min(n, used))) {
    }
  }

 private:
  const size_t total_;
  std::atomic<size_t> used_{0};
};

}  // namespace

class HttpConnectionSlots {
 public:
  explicit HttpConnectionSlots(unsigned max) : max(max ? max : default_max_connections()) {}
  const unsigned max;
  // Connections held and not yet closed here, by every server that shares the slots.
  std::atomic<size_t> open{0};
};

std::shared_ptr<HttpConnectionSlots> http_connection_slots(unsigned max_connections) {
  return std::make_shared<HttpConnectionSlots>(max_connections);
}

// What the server's threads share with each other and with the requests. A request's own steps
// take only its connection's lock (`Conn::m`) and, to hand the request over, `m`: many
// connections run at once without waiting for each other. Lock order: a request's `m`, then
// `HttpCore::m`, then a `Conn::m`.
struct HttpCore {
  std::mutex m;
  std::condition_variable queued;  // the queue; one waiter is woken for each request
  std::deque<std::shared_ptr<IncomingRequestState>> queue;
  // No more requests are handed out, and answers close their connections, after a stop or once
  // the listener broke. Set with `m` held.
  std::atomic<bool> unblocked = false;
  std::atomic<bool> failed = false;
  int listen_fd = -1;  // while the daemon listens on it

  enum class Phase {
    kHead,     // waiting for a request head
    kBody,     // its body is arriving
    kHandler,  // in the handler's hands
    kSending,  // its answer is being sent
  };
  struct Conn {
    // Set with `HttpCore::m` held.
    int fd = -1;
    bool closing = false;  // shut down here; the library has yet to close it

    // The rest is changed by the connection's own thread with `m` held, and by others with both
    // locks held.
    std::mutex m;
    Phase phase = Phase::kHead;
    Clock::time_point since;  // kHead: when the wait began; kBody: the last byte
    Clock::time_point began;  // kBody: when the body began
    bool busy = false;        // a request of it is being handled
    bool refused = false;     // kBody: refused at its head, the body is thrown away
    std::weak_ptr<IncomingRequestState> request;  // kBody

    // kSending, and kHead while `draining`: `since` is when the client was last seen taking
    // bytes (or the answer began), `taken` its `bytes_taken` when the clock last looked.
    uint64_t taken = 0;
    // kHead: the previous answer is still being read from the socket's buffer, so the wait for
    // the next head has not begun.
    bool draining = false;
  };
  // Entries are made and erased with `m` held; each is the library's socket context of its
  // connection, so that the connection's thread finds it without the lock.
  std::map<MHD_Connection*, Conn> conns;
  std::atomic<size_t> busy = 0;     // connections with a request being handled
  std::atomic<bool> grace = false;  // the server waits for `busy` to fall to 0
  std::condition_variable cv;       // the send grace

  // The server's clock (HttpServer::watch) and the limits it keeps.
  std::chrono::milliseconds head_timeout{0}, body_stall{0}, send_stall{0};
  bool stop_watch = false;
  std::condition_variable watch_cv;
  // When the clock looks next, or last looked; set with `m` held, read without it.
  std::atomic<Clock::time_point> next_watch = Clock::time_point::max();

  static Conn* conn_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  // The cap, maybe shared with other servers; `slots->open` counts the connections in `conns`
  // that are not closing.
  std::shared_ptr<HttpConnectionSlots> slots;

  // Called with `m` held: the library closes it once its thread sees the shutdown.
  void close(Conn& conn) {
    ::shutdown(conn.fd, SHUT_RDWR);
    if (!conn.closing) slots->open.fetch_sub(1, std::memory_order_relaxed);
    conn.closing = true;
  }
  void shutdown_conn(MHD_Connection* c) {
    auto it = conns.find(c);
    if (it != conns.end() && it->second.fd >= 0) close(it->second);
  }
  // On the connection's own thread, without `m`.
  void set_phase(MHD_Connection* c, Phase phase) {
    Conn* conn = conn_of(c);
    if (!conn) return;
    Clock::time_point next;
    {
      std::lock_guard lock(conn->m);
      const auto now = Clock::now();
      if (phase == Phase::kBody && conn->phase != Phase::kBody) conn->began = now;
      conn->phase = phase;
      conn->since = now;
      conn->draining = false;
      next = due(*conn);
    }
    // Most requests pass without waking the clock; a wake takes `m`, so that it is not lost
    // while the clock is about to wait.
    if (next < next_watch.load()) {
      std::lock_guard lock(m);
      watch_cv.notify_all();
    }
  }
  // A request of the connection is being handled, or no longer; on its own thread, without `m`.
  void set_busy(MHD_Connection* c, bool now_busy) {
    Conn* conn = conn_of(c);
    if (!conn) return;
    {
      std::lock_guard lock(conn->m);
      if (conn->busy == now_busy) return;
      conn->busy = now_busy;
    }
    if (now_busy) {
      ++busy;
    } else if (--busy == 0 && grace) {
      std::lock_guard lock(m);
      cv.notify_all();
    }
  }
  // When the clock next has to look at the connection; called with `conn.m` held.
  Clock::time_point due(const Conn& conn) const {
    switch (conn.phase) {
      case Phase::kHead:
        return conn.since + (conn.draining ? send_stall : head_timeout);
      case Phase::kBody:
        return conn.since + body_stall;
      case Phase::kSending:
        return conn.since + send_stall;
      case Phase::kHandler:
        break;
    }
    return Clock::time_point::max();
  }
  // Called with `m` held, for a connection nobody else knows yet.
  void timed(const Conn& conn) {
    if (due(conn) < next_watch.load()) watch_cv.notify_all();
  }
};

struct IncomingRequestState {
  std::weak_ptr<HttpCore> core;
  std::shared_ptr<BodyBudget> budget;
  // Until the library is done with the request; the library may reuse the address afterwards.
  MHD_Connection* conn = nullptr;

  std::string method, target;
  HttpHeaders headers;
  std::optional<uint64_t> declared_length;
  bool chunked = false;

  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  // The body, as far as the handler wants it.
  size_t cap = 0;  // the server's body limit: no more is kept
  std::string body;
  size_t charged = 0;  // bytes of the budget that `body` holds
  // Refused at its head: the body is only counted, in `discarded`.
  bool discard = false;
  size_t discarded = 0;
  bool body_done = false;
  bool over = false;
  bool client_gone = false;
  // The answer.
  enum class Answer {
    kWaiting,  // for the handler
    kReady,    // given by the handler, not yet sent
    kQueued,   // sent or handed to the library, or the server answered the request itself
    kDropped,  // none will be sent
  } answer = Answer::kWaiting;
  unsigned status = 500;
  HttpHeaders answer_headers;
  std::optional<std::string> answer_body;

  ~IncomingRequestState() { release_body_locked(); }

  // Called with `m` held.
  void release_body_locked() {
    std::string().swap(body);
    if (budget && charged) budget->give(charged);
    charged = 0;
  }

  // Called with `m` held: wakes the connection's thread, or closes the connection when that
  // thread is not waiting in the handler.
  void drop_locked() {
    if (answer != Answer::kWaiting) return;
    answer = Answer::kDropped;
    cv.notify_all();
    if (!conn) return;
    if (auto c = core.lock()) {
      std::lock_guard lock(c->m);
      c->shutdown_conn(conn);
    }
  }
};

namespace {

struct Holder {
  std::shared_ptr<IncomingRequestState> state;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* st = static_cast<IncomingRequestState*>(cls);
  st->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::optional<uint64_t> parse_length(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + uint64_t(ch - '0');
  }
  return v;
}

// Whether the head leaves the request's extent in doubt: a second Host, or a length that
// competes with another length or with a transfer coding. A proxy or client in front of the
// server may read such a request differently, so it is refused.
bool ambiguous_head(const HttpHeaders& headers) {
  size_t hosts = 0;
  bool coded = false;
  const std::string* length = nullptr;
  bool lengths_differ = false;
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, MHD_HTTP_HEADER_HOST)) ++hosts;
    if (ascii_iequals(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) coded = true;
    if (ascii_iequals(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      if (length && *length != value) lengths_differ = true;
      length = &value;
    }
  }
  return hosts > 1 || lengths_differ || (coded && length);
}

int connection_fd(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info ? info->connect_fd : -1;
}

MHD_Response* make_response(const HttpHeaders& headers, const std::optional<std::string>& body,
                            bool closing) {
  MHD_Response* r = body ? MHD_create_response_from_buffer(
                               body->size(), const_cast<char*>(body->data()), MHD_RESPMEM_MUST_COPY)
                         : MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!r) return nullptr;
  for (const auto& [name, value] : headers) {
    // A header the library refuses as malformed is left out.
    (void)MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (closing) (void)MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  return r;
}

// An answer as the library would write it, closing the connection.
std::string answer_bytes(unsigned status, const HttpHeaders& headers,
                         const std::optional<std::string>& body) {
  const char* reason = MHD_get_reason_phrase_for(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + (reason ? reason : "") + "\r\n";
  bool has_close = false;
  for (const auto& [name, value] : headers) {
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

// libmicrohttpd (0.9.75) takes no answer while a body is still arriving, and a chunked body
// that runs past the limit may never end. Such an answer is written to the socket here, on the
// connection's own thread, the write side is shut, and what the client still sends is drained
// for a moment so that closing does not reset the connection before the client has read the
// answer.
void write_past_library(int fd, const std::string& out) {
  if (fd < 0) return;
  size_t done = 0;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (done < out.size() && Clock::now() < until) {
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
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
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

// The handler's answer, past the library; called on the connection's thread with `st.m` held.
void write_answer_past_library(MHD_Connection* c, IncomingRequestState& st) {
  write_past_library(connection_fd(c), answer_bytes(st.status, st.answer_headers, st.answer_body));
  st.answer = IncomingRequestState::Answer::kQueued;
}

void wait_for_answer(std::unique_lock<std::mutex>& lock, IncomingRequestState& st) {
  st.cv.wait(lock, [&] { return st.answer != IncomingRequestState::Answer::kWaiting; });
}

}  // namespace

class HttpServer {
 public:
  explicit HttpServer(const HttpServerOptions& options)
      : core_(std::make_shared<HttpCore>()),
        options_(options),
        budget_(std::make_shared<BodyBudget>(options.body_budget)),
        max_connections_(options.slots             ? options.slots->max
                         : options.max_connections ? options.max_connections
                                                   : default_max_connections()),
        // Room kept for newcomers: beyond it, a new connection closes an idle one.
        evict_above_(max_connections_ - std::max(1u, max_connections_ / 8)) {
    core_->slots = options.slots ? options.slots : http_connection_slots(max_connections_);
    core_->head_timeout = options.head_timeout;
    core_->body_stall = options.body_stall;
    core_->send_stall = options.send_stall;
  }

  ~HttpServer() {
    Queue untaken;
    {
      std::lock_guard lock(core_->m);
      core_->unblocked = true;
      untaken.swap(core_->queue);
      core_->queued.notify_all();
    }
    answer_untaken(untaken);
    {
      std::unique_lock lock(core_->m);
      // Answers already handed over are sent before the connections are torn down.
      core_->grace = true;
      core_->cv.wait_for(lock, kSendGrace, [&] { return core_->busy == 0; });
      core_->stop_watch = true;
      core_->watch_cv.notify_all();
    }
    if (watchdog_.joinable()) watchdog_.join();
    if (daemon_) MHD_stop_daemon(daemon_);
    // A connection the library did not report closed gives its slot back all the same.
    std::lock_guard lock(core_->m);
    for (auto& [c, conn] : core_->conns) {
      if (!conn.closing) core_->slots->open.fetch_sub(1, std::memory_order_relaxed);
      conn.closing = true;
    }
  }

  Result<void> start(UniqueFd listener) {
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_POLL | MHD_USE_ITC;
    const int fd = listener.get();
    // The clock first: once the daemon runs, a handler may hold a request, and a server that
    // failed to start would wait for it in its end.
    try {
      watchdog_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return fail("the HTTP server's watch could not start");
    }
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpServer::on_access, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, library_limit(), MHD_OPTION_THREAD_STACK_SIZE,
        options_.thread_stack ? options_.thread_stack : kConnectionStack,
        MHD_OPTION_URI_LOG_CALLBACK, &HttpServer::on_uri, this, MHD_OPTION_UNESCAPE_CALLBACK,
        &HttpServer::on_unescape, this, MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::on_completed,
        this, MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::on_connection, this, MHD_OPTION_END);
    if (!daemon_) return fail("the HTTP server could not start");
    (void)listener.release();  // the daemon owns it now
    std::lock_guard lock(core_->m);
    core_->listen_fd = fd;
    return {};
  }

  Result<std::unique_ptr<IncomingRequest>> next() {
    std::unique_lock lock(core_->m);
    core_->queued.wait(lock,
                       [&] { return core_->unblocked || core_->failed || !core_->queue.empty(); });
    if (core_->unblocked) return fail("the server was stopped");
    if (core_->failed) return fail("the server's listener failed");
    auto st = std::move(core_->queue.front());
    core_->queue.pop_front();
    return std::make_unique<IncomingRequest>(std::move(st));
  }

  void unblock() {
    Queue untaken;
    std::vector<std::shared_ptr<IncomingRequestState>> ended;
    {
      std::lock_guard lock(core_->m);
      if (core_->unblocked) return;
      core_->unblocked = true;
      untaken = stop_listening_locked(ended);
    }
    end_bodies(ended);
    answer_untaken(untaken);
  }

 private:
  using Queue = decltype(HttpCore::queue);

  // Called with `core_->m` held, on a stop or a broken listener: the port closes, and so do idle
  // connections and those whose bodies are still arriving, which get the default answer; their
  // requests go to `ended`, for end_bodies. Gives the requests queued but not taken, for
  // answer_untaken.
  Queue stop_listening_locked(std::vector<std::shared_ptr<IncomingRequestState>>& ended) {
    core_->queued.notify_all();
    if (daemon_ && core_->listen_fd >= 0) {
      const MHD_socket fd = MHD_quiesce_daemon(daemon_);
      // The library's thread may still be polling the socket, which keeps it listening after a
      // close alone; a shutdown ends the listening at once.
      if (fd != MHD_INVALID_SOCKET) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
      core_->listen_fd = -1;
    }
    for (auto& [c, info] : core_->conns) {
      if (info.closing || info.fd < 0) continue;
      std::lock_guard cl(info.m);
      if (info.phase == HttpCore::Phase::kBody) {
        // Nothing of it is in the handler's hands yet: it would only hold a thread, a
        // descriptor and a slot of the cap for as long as its client trickles.
        send_stalled(info.fd);
        if (auto st = info.request.lock()) ended.push_back(std::move(st));
        core_->close(info);
      } else if (!info.busy) {
        core_->close(info);
      }
    }
    Queue untaken;
    untaken.swap(core_->queue);
    return untaken;
  }

  // The default answer to a body cut short by the server, while the connection's thread waits for
  // body bytes and writes nothing. The answer is tiny: the socket takes it whole or not at all.
  static void send_stalled(int fd) {
    static const std::string kStalled = answer_bytes(500, {}, std::nullopt);
    (void)::send(fd, kStalled.data(), kStalled.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // The handlers' reads of bodies cut short fail: the server answered them. Called without the
  // core's lock.
  static void end_bodies(std::vector<std::shared_ptr<IncomingRequestState>>& ended) {
    for (auto& st : ended) {
      std::lock_guard sl(st->m);
      if (st->answer == IncomingRequestState::Answer::kWaiting ||
          st->answer == IncomingRequestState::Answer::kReady)
        st->answer = IncomingRequestState::Answer::kQueued;
      st->release_body_locked();
      st->cv.notify_all();
    }
    ended.clear();
  }

  // Requests nobody took get the default answer, an empty 500, and their connections close.
  // Called without the core's lock: a connection's thread takes its request's lock first.
  static void answer_untaken(Queue& untaken) {
    for (auto& st : untaken) {
      std::lock_guard sl(st->m);
      if (st->answer != IncomingRequestState::Answer::kWaiting || st->client_gone) continue;
      st->status = 500;
      st->answer = IncomingRequestState::Answer::kReady;
      st->cv.notify_all();
    }
    untaken.clear();
  }

  // The server's clock: closes connections past their time limit, answers stalled bodies and
  // notices a broken listener.
  void watch() {
    std::unique_lock lock(core_->m);
    while (!core_->stop_watch) {
      const auto now = Clock::now();
      auto next = now + kListenerCheck;
      std::vector<std::shared_ptr<IncomingRequestState>> stalled;
      for (auto& [c, conn] : core_->conns) {
        if (conn.closing || conn.fd < 0) continue;
        std::lock_guard cl(conn.m);
        const auto due = core_->due(conn);
        if (now < due) {
          next = std::min(next, due);
          continue;
        }
        if (conn.phase == HttpCore::Phase::kHead) {
          // The head limit counts from the end of the previous answer, which is when the client
          // has read it: until then the connection is held to the send limit.
          const bool unread = bytes_unsent(conn.fd) > 0;
          if (unread && !conn.draining) {
            conn.draining = true;
            conn.taken = bytes_taken(conn.fd);
            conn.since = now;
          } else if (unread) {
            if (!took_more(conn)) {
              cut(*core_, conn);
              continue;
            }
            conn.since = now;
          } else if (conn.draining) {
            conn.draining = false;
            conn.since = now;
          } else {
            core_->close(conn);
            continue;
          }
          next = std::min(next, core_->due(conn));
        } else if (conn.phase == HttpCore::Phase::kSending) {
          // The library waits for room in the socket's buffer, which a client that reads little
          // at a time makes only after a large drain: what counts is whether it takes bytes.
          if (bytes_unsent(conn.fd) > 0 && !took_more(conn)) {
            cut(*core_, conn);
            continue;
          }
          conn.since = now;
          next = std::min(next, core_->due(conn));
        } else if (conn.phase == HttpCore::Phase::kBody) {
          send_stalled(conn.fd);
          core_->close(conn);
          if (auto st = conn.request.lock()) stalled.push_back(std::move(st));
        }
      }
      Queue untaken;
      if (core_->listen_fd >= 0 && !core_->unblocked && !core_->failed) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(core_->listen_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
            !listening) {
          core_->failed = true;
          untaken = stop_listening_locked(stalled);
        }
      }
      if (!stalled.empty() || !untaken.empty()) {
        lock.unlock();
        end_bodies(stalled);
        answer_untaken(untaken);
        lock.lock();
        continue;
      }
      // Kept while the clock looks: connections that change meanwhile set limits later than
      // that, and waking the clock for each would keep it looking.
      core_->next_watch = next;
      core_->watch_cv.wait_until(lock, next);
    }
  }

  // Whether the peer acknowledged bytes since the clock last looked; called with both locks held.
  static bool took_more(HttpCore::Conn& conn) {
    const uint64_t taken = bytes_taken(conn.fd);
    if (taken == conn.taken) return false;
    conn.taken = taken;
    return true;
  }

  // A client that stopped reading: the unsent rest of its answer is dropped with a reset, instead
  // of lingering in the socket's buffer after the close. Called with both locks held.
  static void cut(HttpCore& core, HttpCore::Conn& conn) {
    const linger reset{1, 0};
    (void)::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    core.close(conn);
  }

  static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = new Holder{std::make_shared<IncomingRequestState>()};
    h->state->core = self->core_;
    h->state->budget = self->budget_;
    h->state->target = uri ? uri : "";
    h->state->cap = self->options_.body_limit;
    return h;
  }

  // The target stays as it was sent.
  static size_t on_unescape(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    HttpCore& core = *self->core_;
    std::lock_guard lock(core.m);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const int fd = connection_fd(c);
      // Near the cap, a body of a request already refused makes room first: it holds nothing
      // worth keeping, whatever its age. Then the connection that has waited longest for a
      // request head, so that clients that send theirs get in however many idle ones there are.
      // One whose bytes wait unread is spared: its thread may not have come to them yet. The
      // count is of every server sharing the cap; room is made among this one's connections.
      const size_t open = core.slots->open.load(std::memory_order_relaxed);
      // Each with the time it was seen with: its own thread may change it meanwhile, and a
      // connection is closed only while it is still in the phase it was chosen for.
      std::vector<std::pair<Clock::time_point, HttpCore::Conn*>> waiting;
      std::pair<Clock::time_point, HttpCore::Conn*> refused_body{Clock::time_point::max(), nullptr};
      std::pair<Clock::time_point, HttpCore::Conn*> slowest_body{Clock::time_point::max(), nullptr};
      const auto now = Clock::now();
      if (open >= self->evict_above_) {
        for (auto& [other, conn] : core.conns) {
          if (conn.closing || conn.fd < 0) continue;
          std::lock_guard cl(conn.m);
          if (conn.phase == HttpCore::Phase::kHead) waiting.emplace_back(conn.since, &conn);
          if (conn.phase == HttpCore::Phase::kBody && conn.refused &&
              conn.began < refused_body.first)
            refused_body = {conn.began, &conn};
          // A body trickled in just under the stall limit could hold its place for hours.
          if (conn.phase == HttpCore::Phase::kBody && now - conn.began >= core.head_timeout &&
              conn.began < slowest_body.first)
            slowest_body = {conn.began, &conn};
        }
      }
      // Closed only while it is as it was seen: its thread may have begun another request since.
      const auto close_if = [&core](HttpCore::Conn& conn, HttpCore::Phase phase,
                                    Clock::time_point seen, bool refused_only = false) {
        std::lock_guard cl(conn.m);
        if (conn.phase != phase || (refused_only && !conn.refused)) return false;
        if ((phase == HttpCore::Phase::kHead ? conn.since : conn.began) != seen) return false;
        if (phase == HttpCore::Phase::kHead && conn.busy) return false;
        core.close(conn);
        return true;
      };
      bool made_room = false;
      if (refused_body.second)
        made_room =
            close_if(*refused_body.second, HttpCore::Phase::kBody, refused_body.first, true);
      while (!waiting.empty() && !made_room) {
        auto oldest = std::min_element(waiting.begin(), waiting.end());
        HttpCore::Conn& conn = *oldest->second;
        const Clock::time_point seen = oldest->first;
        waiting.erase(oldest);
        pollfd p{conn.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) continue;
        made_room = close_if(conn, HttpCore::Phase::kHead, seen);
      }
      // With no idle one left, the body that has been arriving longest goes; a fresh one is
      // never cut off for room.
      if (!made_room && slowest_body.second)
        made_room = close_if(*slowest_body.second, HttpCore::Phase::kBody, slowest_body.first);
      HttpCore::Conn& conn = core.conns[c];
      conn.fd = fd;
      conn.since = Clock::now();
      // The cap itself is kept here: the library's own limit sits above it for connections
      // whose threads are still ending.
      const bool full = open >= self->max_connections_ && !made_room;
      conn.closing = full || core.unblocked || core.failed;
      if (!conn.closing) core.slots->open.fetch_add(1, std::memory_order_relaxed);
      *socket_context = &conn;
      core.timed(conn);
      if (conn.closing && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    } else {
      auto it = core.conns.find(c);
      if (it != core.conns.end()) {
        if (!it->second.closing) core.slots->open.fetch_sub(1, std::memory_order_relaxed);
        bool busy = false;
        {
          std::lock_guard cl(it->second.m);
          busy = it->second.busy;
        }
        core.conns.erase(it);
        if (busy && --core.busy == 0) core.cv.notify_all();
      }
    }
  }

  static void on_completed(void* cls, MHD_Connection* c, void** con_cls,
                           MHD_RequestTerminationCode) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = static_cast<Holder*>(*con_cls);
    *con_cls = nullptr;
    if (h) {
      {
        std::lock_guard sl(h->state->m);
        h->state->conn = nullptr;
        if (h->state->answer == IncomingRequestState::Answer::kWaiting ||
            h->state->answer == IncomingRequestState::Answer::kReady) {
          h->state->client_gone = true;
          h->state->cv.notify_all();
        }
      }
      delete h;
    }
    if (HttpCore::Conn* conn = HttpCore::conn_of(c)) {
      std::lock_guard cl(conn->m);
      conn->request.reset();
      conn->refused = false;
    }
    self->core_->set_busy(c, false);
    self->core_->set_phase(c, HttpCore::Phase::kHead);
  }

  // The server's own answer to a request it does not hand over; closes the connection.
  static MHD_Result refuse(MHD_Connection* c, unsigned status, const HttpHeaders& headers) {
    write_past_library(connection_fd(c), answer_bytes(status, headers, std::nullopt));
    return MHD_NO;
  }

  // Hands the ready answer to the library; called on the connection's thread with `st.m` held
  // by `lock`, which it lets go: the handler's thread takes it to let go of the request.
  MHD_Result queue_answer(MHD_Connection* c, std::unique_lock<std::mutex>& lock,
                          IncomingRequestState& st) {
    // Not ready: none will come, or the server answered past the library; the library would
    // otherwise ask again for an answer.
    if (st.answer != IncomingRequestState::Answer::kReady) return MHD_NO;
    st.answer = IncomingRequestState::Answer::kQueued;
    const unsigned status = st.status;
    const HttpHeaders headers = std::move(st.answer_headers);
    const std::optional<std::string> body = std::move(st.answer_body);
    st.answer_body.reset();
    lock.unlock();
    const bool closing = core_->unblocked || core_->failed;
    core_->set_phase(c, HttpCore::Phase::kSending);
    MHD_Response* r = make_response(headers, body, closing);
    if (!r) return MHD_NO;
    // The server's clock, not the library's, times the sending: the library counts only its
    // own writes.
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
  }

  // The first call for a request, once its head is in.
  MHD_Result on_head(MHD_Connection* c, const char* method,
                     const std::shared_ptr<IncomingRequestState>& state) {
    IncomingRequestState& st = *state;
    st.started = true;
    st.conn = c;
    st.method = method ? method : "";
    // Busy from here on: its head is read, so no unread byte any longer tells a newcomer that it
    // is not idle, and a stop closes only connections that are not busy.
    core_->set_busy(c, true);
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &st);
    if (ambiguous_head(st.headers)) return refuse(c, 400, {});
    for (const auto& [name, value] : st.headers) {
      if (ascii_iequals(name, MHD_HTTP_HEADER_CONTENT_LENGTH))
        st.declared_length = parse_length(value);
      if (ascii_iequals(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) st.chunked = true;
    }
    const bool oversized = st.declared_length && *st.declared_length > st.cap;
    const bool has_body = !oversized && (st.chunked || st.declared_length.value_or(0) > 0);
    // A body over the limit is answered before it is read, refused or not.
    if (has_body && options_.refused_at_head)
      st.discard = options_.refused_at_head(HttpHead{st.method, st.target, st.headers});
    if (st.declared_length && !oversized && *st.declared_length > 0 && !st.discard) {
      // The whole declared body is counted at once: it is what a client can make the server
      // hold by sending it slowly.
      if (!budget_->take(size_t(*st.declared_length)))
        return refuse(c, 503, {{"Retry-After", "1"}});
      st.charged = size_t(*st.declared_length);
      st.body.reserve(st.charged);
    }
    if (HttpCore::Conn* conn = HttpCore::conn_of(c)) {
      std::lock_guard cl(conn->m);
      conn->request = has_body ? state : nullptr;
      conn->refused = st.discard;
    }
    core_->set_phase(c, has_body ? HttpCore::Phase::kBody : HttpCore::Phase::kHandler);
    if (options_.handler) {
      // A stop that looked at this connection before its phase was set took it for a request
      // in hand and left it: its body is ended here instead. The connection's lock orders the
      // two, so one of them sees the other.
      if (has_body && (core_->unblocked || core_->failed)) return MHD_NO;
      // The handler gets the request on this thread once there is no body left to wait for.
      if (!oversized) return MHD_YES;
      hand_over(state);
    } else {
      {
        std::lock_guard lock(core_->m);
        if (core_->unblocked || core_->failed) return MHD_NO;
        core_->queue.push_back(state);
      }
      core_->queued.notify_one();
      if (!oversized) return MHD_YES;
    }
    // A declared body over the limit is answered before a byte of it is read (and before any
    // interim 100).
    std::unique_lock sl(st.m);
    wait_for_answer(sl, st);
    if (st.answer != IncomingRequestState::Answer::kReady) return queue_answer(c, sl, st);
    // The client may send its body regardless; closing with those bytes unread would reset
    // the connection before the answer is read, so it goes past the library with a drain.
    write_answer_past_library(c, st);
    return MHD_NO;
  }

  // Gives the request to the handler, on the connection's thread and without the request's lock.
  // After a stop, a request not yet handed over gets the default answer, as one not yet taken.
  void hand_over(const std::shared_ptr<IncomingRequestState>& state) {
    if (!core_->unblocked && !core_->failed) {
      t_handling = true;
      bool made = false;
      try {
        auto request = std::make_unique<IncomingRequest>(state);
        made = true;
        options_.handler(std::move(request));
      } catch (...) {
        // Nothing may leave the library's thread; a request not answered gets the default answer.
      }
      t_handling = false;
      // Answered by now, or by whoever keeps it, at the latest when it goes.
      if (made) return;
    }
    std::lock_guard lock(state->m);
    if (state->answer != IncomingRequestState::Answer::kWaiting) return;
    state->status = 500;
    state->answer = IncomingRequestState::Answer::kReady;
  }

  // Keeps what arrived of the body, within the limit; called with `st.m` held. False when the
  // budget has no room for it.
  bool keep_body(IncomingRequestState& st, const char* data, size_t n) {
    const size_t need = st.body.size() + n;
    if (need > st.body.capacity() && need > st.charged) {
      // Grown as a string grows, and counted as it is allocated.
      const size_t grown = std::min(st.cap, std::max(need, 2 * st.body.capacity()));
      if (grown > st.charged) {
        if (!budget_->take(grown - st.charged)) return false;
        st.charged = grown;
      }
      // Into a new string: growing one in place may take twice what was asked.
      std::string next;
      next.reserve(grown);
      next.append(st.body);
      st.body.swap(next);
    }
    st.body.append(data, n);
    return true;
  }

  static MHD_Result on_access(void* cls, MHD_Connection* c, const char*, const char* method,
                              const char*, const char* upload, size_t* upload_size,
                              void** con_cls) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = static_cast<Holder*>(*con_cls);
    if (!h) return MHD_NO;
    IncomingRequestState& st = *h->state;
    if (!st.started) return self->on_head(c, method, h->state);

    std::unique_lock lock(st.m);
    if (*upload_size > 0) {
      const size_t n = *upload_size;
      *upload_size = 0;
      if (st.answer == IncomingRequestState::Answer::kDropped ||
          st.answer == IncomingRequestState::Answer::kQueued)
        return MHD_NO;
      if (st.answer == IncomingRequestState::Answer::kReady) {
        // No longer a body arriving: a stop or the clock would write an answer of its own.
        self->core_->set_phase(c, HttpCore::Phase::kHandler);
        write_answer_past_library(c, st);
        return MHD_NO;
      }
      const size_t room = st.cap - (st.discard ? st.discarded : st.body.size());
      if (st.discard) {
        st.discarded += std::min(n, room);
      } else if (!self->keep_body(st, upload, std::min(n, room))) {
        // The handler's read fails; the server answers for it.
        st.answer = IncomingRequestState::Answer::kQueued;
        st.release_body_locked();
        st.cv.notify_all();
        lock.unlock();
        self->core_->set_phase(c, HttpCore::Phase::kHandler);
        return refuse(c, 503, {{"Retry-After", "1"}});
      }
      self->core_->set_phase(c, n > room ? HttpCore::Phase::kHandler : HttpCore::Phase::kBody);
      if (n > room) {
        st.over = true;
        st.cv.notify_all();
        if (self->options_.handler) {
          lock.unlock();
          self->hand_over(h->state);
          lock.lock();
        }
        wait_for_answer(lock, st);
        if (st.answer == IncomingRequestState::Answer::kReady) write_answer_past_library(c, st);
        return MHD_NO;
      }
      // A reader of the body waits for its end, not for each piece.
      return MHD_YES;
    }

    // The server answered it itself (a stop or the clock ended its body), or nobody will.
    if (st.answer == IncomingRequestState::Answer::kQueued ||
        st.answer == IncomingRequestState::Answer::kDropped)
      return MHD_NO;
    // The whole request is in. The reader is woken without the lock, which it needs at once.
    self->core_->set_phase(c, HttpCore::Phase::kHandler);
    st.body_done = true;
    lock.unlock();
    if (self->options_.handler) {
      self->hand_over(h->state);
    } else {
      st.cv.notify_all();
    }
    lock.lock();
    wait_for_answer(lock, st);
    if (st.answer == IncomingRequestState::Answer::kDropped) return MHD_NO;
    return self->queue_answer(c, lock, st);
  }

  std::shared_ptr<HttpCore> core_;
  const HttpServerOptions options_;
  const std::shared_ptr<BodyBudget> budget_;
  // Connections closed for room keep a thread and a descriptor until that thread ends, which on
  // a busy machine can lag behind a burst of newcomers; a quarter more keeps the library from
  // refusing a client that sends its head while they wind down.
  unsigned library_limit() const { return max_connections_ + std::max(4u, max_connections_ / 4); }

  const unsigned max_connections_;
  const unsigned evict_above_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread watchdog_;
};

bool http_handling() {
  return t_handling;
}

unsigned default_max_connections() {
  // At most 2,048: room for a flood of a thousand or so idle connections without closing any for
  // room, each of them a sleeping thread and a descriptor until its head limit.
  constexpr rlim_t kMost = 2048;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 16;
  const rlim_t quarter = limit.rlim_cur == RLIM_INFINITY ? kMost : limit.rlim_cur / 4;
  return unsigned(std::clamp<rlim_t>(quarter, 16, kMost));
}

Result<UniqueFd> tcp_listen_loopback(uint16_t port, int backlog) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno_text("socket"));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(errno_text("setsockopt"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(errno_text("bind"));
  if (::listen(fd.get(), backlog) != 0) return fail(errno_text("listen"));
  return fd;
}

IncomingRequest::IncomingRequest(std::shared_ptr<IncomingRequestState> state)
    : state_(std::move(state)) {}

IncomingRequest::~IncomingRequest() {
  // Unanswered: the default answer, an empty 500.
  std::unique_lock lock(state_->m);
  if (state_->answer != IncomingRequestState::Answer::kWaiting) return;
  lock.unlock();
  (void)http_respond(*this, 500, {}, std::nullopt);
}

const std::string& IncomingRequest::method() const {
  return state_->method;
}
const std::string& IncomingRequest::target() const {
  return state_->target;
}
const HttpHeaders& IncomingRequest::headers() const {
  return state_->headers;
}

Result<HttpBody> IncomingRequest::read_body(size_t limit) {
  IncomingRequestState& st = *state_;
  std::unique_lock lock(st.m);
  limit = std::min(limit, st.cap);
  if (st.declared_length && *st.declared_length > limit) return HttpBody{{}, true};
  // The server's clock ends a body that stops arriving; this waits for the outcome.
  st.cv.wait(lock, [&] {
    return st.client_gone || st.over || st.body_done ||
           st.answer != IncomingRequestState::Answer::kWaiting;
  });
  if (st.answer == IncomingRequestState::Answer::kWaiting && !st.client_gone) {
    const size_t got = st.discard ? st.discarded : st.body.size();
    if (st.over || got > limit) return HttpBody{st.body.substr(0, limit), true, st.discard};
    HttpBody out{std::move(st.body), false, st.discard};
    st.release_body_locked();
    return out;
  }
  if (st.answer == IncomingRequestState::Answer::kQueued) return fail("the server answered");
  st.drop_locked();
  return fail("the client went away");
}

Result<std::shared_ptr<HttpServer>> http_listen(UniqueFd listener,
                                                const HttpServerOptions& options) {
  auto server = std::make_shared<HttpServer>(options);
  auto started = server->start(std::move(listener));
  if (!started) return std::move(started).take_error();
  return server;
}

Result<std::unique_ptr<IncomingRequest>> http_next_request(HttpServer& server) {
  return server.next();
}

void http_unblock(HttpServer& server) {
  server.unblock();
}

Result<void> http_respond(IncomingRequest& request, unsigned status, const HttpHeaders& headers,
                          std::optional<std::string> body) {
  IncomingRequestState& st = *request.state();
  {
    std::lock_guard lock(st.m);
    if (st.answer != IncomingRequestState::Answer::kWaiting || st.client_gone) {
      if (st.answer == IncomingRequestState::Answer::kWaiting)
        st.answer = IncomingRequestState::Answer::kDropped;
      return fail("the client is gone");
    }
    st.status = status;
    st.answer_headers = headers;
    st.answer_body = std::move(body);
    st.answer = IncomingRequestState::Answer::kReady;
  }
  // Without the lock: the connection's thread takes it as soon as it wakes.
  st.cv.notify_all();
  return {};
}

}  // namespace platform

#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/http/server_budget.h"
#include "platform/http/server_connections.h"
#include "platform/http/server_request.h"
#include "platform/http/server_wire.h"

namespace platform {
namespace {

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

// The handler's answer, past the library; called on the connection's thread with `st.m` held.
void write_answer_past_library(MHD_Connection* c, IncomingRequestState& st) {
  write_past_library(connection_fd(c), answer_bytes(st.status, st.answer_headers, st.answer_body));
  st.answer = IncomingRequestState::Answer::kQueued;
}

}  // namespace

class HttpServer {
 public:
  explicit HttpServer(const HttpServerOptions& options)
      : core_(std::make_shared<HttpCore>()),
        options_(options),
        budget_(std::make_shared<BodyBudget>(options.body_budget)) {
    const unsigned max = options.slots             ? options.slots->max
                         : options.max_connections ? options.max_connections
                                                   : default_max_connections();
    core_->max_connections = max;
    core_->evict_above = max - std::max(1u, max / 8);
    core_->slots = options.slots ? options.slots : http_connection_slots(max);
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
    core_->stop_locked(ended);
    Queue untaken;
    untaken.swap(core_->queue);
    return untaken;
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
      HttpCore::Requests stalled;
      const auto next = std::min(now + kListenerCheck, core_->look_locked(now, stalled));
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

  static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = new Holder{std::make_shared<IncomingRequestState>()};
    h->state->core = self->core_;
    h->state->budget = self->budget_;
    h->state->target = uri ? uri : "";
    h->state->body.cap = self->options_.body_limit;
    return h;
  }

  // The target stays as it was sent.
  static size_t on_unescape(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    HttpCore& core = *static_cast<HttpServer*>(cls)->core_;
    std::lock_guard lock(core.m);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      *socket_context = &core.add_locked(c, connection_fd(c));
    } else {
      core.remove_locked(c);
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
    const bool oversized = st.declared_length && *st.declared_length > st.body.cap;
    const bool has_body = !oversized && (st.chunked || st.declared_length.value_or(0) > 0);
    const bool refused = options_.refused_at_head &&
                         options_.refused_at_head(HttpHead{st.method, st.target, st.headers});
    // A body over the limit is answered before it is read, refused or not.
    st.discard = has_body && refused;
    if (st.declared_length && !oversized && *st.declared_length > 0 && !st.discard) {
      if (!st.body.charge_declared(*budget_, size_t(*st.declared_length)))
        return refuse(c, 503, {{"Retry-After", "1"}});
    }
    if (HttpCore::Conn* conn = HttpCore::conn_of(c)) {
      std::lock_guard cl(conn->m);
      conn->request = has_body ? state : nullptr;
      conn->refused = refused;
      conn->refused_at = Clock::now();
    }
    // The clock may have ended the wait for this head meanwhile.
    if (!core_->enter(c, has_body ? HttpCore::Phase::kBody : HttpCore::Phase::kHandler))
      return MHD_NO;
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
    st.wait_for_answer(sl);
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
        if (self->core_->enter(c, HttpCore::Phase::kHandler)) write_answer_past_library(c, st);
        return MHD_NO;
      }
      const size_t room = st.body.cap - (st.discard ? st.discarded : st.body.bytes.size());
      if (st.discard) {
        st.discarded += std::min(n, room);
      } else if (!st.body.keep(*self->budget_, upload, std::min(n, room))) {
        // The handler's read fails; the server answers for it.
        st.answer = IncomingRequestState::Answer::kQueued;
        st.release_body_locked();
        st.cv.notify_all();
        lock.unlock();
        if (!self->core_->enter(c, HttpCore::Phase::kHandler)) return MHD_NO;
        return refuse(c, 503, {{"Retry-After", "1"}});
      }
      // Past the limit, the request goes to the handler, unless the server ended its body.
      if (n > room && !self->core_->enter(c, HttpCore::Phase::kHandler)) return MHD_NO;
      if (n <= room) self->core_->set_phase(c, HttpCore::Phase::kBody);
      if (n > room) {
        st.over = true;
        st.cv.notify_all();
        if (self->options_.handler) {
          lock.unlock();
          self->hand_over(h->state);
          lock.lock();
        }
        st.wait_for_answer(lock);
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
    // The whole request is in, unless the server ended its body or is closing its connection
    // meanwhile: it answered it, or is cutting it off. The reader is woken without the lock,
    // which it needs at once.
    if (!self->core_->enter(c, HttpCore::Phase::kHandler)) return MHD_NO;
    st.body_done = true;
    lock.unlock();
    if (self->options_.handler) {
      self->hand_over(h->state);
    } else {
      st.cv.notify_all();
    }
    lock.lock();
    st.wait_for_answer(lock);
    if (st.answer == IncomingRequestState::Answer::kDropped) return MHD_NO;
    return self->queue_answer(c, lock, st);
  }

  std::shared_ptr<HttpCore> core_;
  const HttpServerOptions options_;
  const std::shared_ptr<BodyBudget> budget_;
  // Connections closed for room keep a thread and a descriptor until that thread ends, which on
  // a busy machine can lag behind a burst of newcomers; a quarter more keeps the library from
  // refusing a client that sends its head while they wind down.
  unsigned library_limit() const {
    return core_->max_connections + std::max(4u, core_->max_connections / 4);
  }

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

}  // namespace platform

#include "platform/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace platform {
namespace {

// How long a body may go without a byte before the request is dropped.
constexpr auto kBodyStall = std::chrono::seconds(30);
// How long a server that is going away waits for answers already handed over to be sent.
constexpr auto kSendGrace = std::chrono::seconds(10);

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

// What the server's threads share with each other and with the requests.
struct HttpCore {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<IncomingRequestState>> queue;
  bool unblocked = false;  // no more requests are handed out; answers close their connection
  bool failed = false;     // the daemon could not go on
  struct Conn {
    int fd = -1;
    bool busy = false;  // a request of it is being handled
  };
  std::map<MHD_Connection*, Conn> conns;
  size_t busy = 0;

  // Called with `m` held.
  void shutdown_conn(MHD_Connection* c) {
    auto it = conns.find(c);
    if (it != conns.end() && it->second.fd >= 0) ::shutdown(it->second.fd, SHUT_RDWR);
  }
};

struct IncomingRequestState {
  std::weak_ptr<HttpCore> core;
  MHD_Connection* conn = nullptr;

  std::string method, target;
  HttpHeaders headers;
  std::optional<uint64_t> declared_length;

  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  // The body, as far as the handler wants it.
  size_t cap = 0;  // the server's body limit: no more is kept
  std::string body;
  bool body_done = false;
  bool over = false;
  bool client_gone = false;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  // The answer.
  enum class Answer { kWaiting, kReady, kQueued, kDropped } answer = Answer::kWaiting;
  MHD_Response* response = nullptr;
  unsigned status = 500;
  HttpHeaders answer_headers;  // as given, for an answer written past the library
  std::optional<std::string> answer_body;

  ~IncomingRequestState() {
    if (response) MHD_destroy_response(response);
  }

  // Called with `m` held: wakes the connection's thread, or closes the connection when that
  // thread is not waiting in the handler.
  void drop_locked() {
    if (answer != Answer::kWaiting) return;
    answer = Answer::kDropped;
    cv.notify_all();
    if (auto c = core.lock()) {
      std::lock_guard lock(c->m);
      c->shutdown_conn(conn);
    }
  }
};

namespace {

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

struct Holder {
  std::shared_ptr<IncomingRequestState> state;
};

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* st = static_cast<IncomingRequestState*>(cls);
  st->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

std::optional<uint64_t> parse_length(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    v = v * 10 + uint64_t(*p - '0');
  }
  return v;
}

// Hands the ready answer to the library; called on the connection's thread with `st.m` held.
MHD_Result queue_answer(MHD_Connection* c, IncomingRequestState& st) {
  if (st.answer == IncomingRequestState::Answer::kQueued) return MHD_YES;
  if (st.answer != IncomingRequestState::Answer::kReady || !st.response) return MHD_NO;
  MHD_Result r = MHD_queue_response(c, st.status, st.response);
  MHD_destroy_response(st.response);
  st.response = nullptr;
  st.answer = IncomingRequestState::Answer::kQueued;
  return r;
}

// libmicrohttpd (0.9.75) takes no answer while a body is still arriving, and a chunked body
// that runs past the limit may never end. Such an answer is written to the socket here, the
// write side is shut, and what the client still sends is drained for a moment so that closing
// does not reset the connection before the client has read the answer.
void write_past_library(IncomingRequestState& st) {
  int fd = -1;
  if (auto core = st.core.lock()) {
    std::lock_guard lock(core->m);
    auto it = core->conns.find(st.conn);
    if (it != core->conns.end()) fd = it->second.fd;
  }
  if (fd < 0) return;
  const char* reason = MHD_get_reason_phrase_for(st.status);
  std::string out = "HTTP/1.1 " + std::to_string(st.status) + " " + (reason ? reason : "") + "\r\n";
  bool has_close = false;
  for (const auto& [name, value] : st.answer_headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    if (strcasecmp(name.c_str(), "Connection") == 0) has_close = true;
    out += name + ": " + value + "\r\n";
  }
  if (!has_close) out += "Connection: close\r\n";
  out +=
      "Content-Length: " + std::to_string(st.answer_body ? st.answer_body->size() : 0) + "\r\n\r\n";
  if (st.answer_body) out += *st.answer_body;
  size_t done = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (done < out.size() && std::chrono::steady_clock::now() < until) {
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
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  st.answer = IncomingRequestState::Answer::kQueued;
}

void wait_for_answer(std::unique_lock<std::mutex>& lock, IncomingRequestState& st) {
  st.cv.wait(lock, [&] { return st.answer != IncomingRequestState::Answer::kWaiting; });
}

}  // namespace

class HttpServer {
 public:
  explicit HttpServer(size_t body_limit)
      : core_(std::make_shared<HttpCore>()), body_limit_(body_limit) {}
  ~HttpServer() {
    {
      std::unique_lock lock(core_->m);
      core_->unblocked = true;
      // Requests nobody took: their connections close.
      for (auto& st : core_->queue) {
        std::lock_guard sl(st->m);
        if (st->answer == IncomingRequestState::Answer::kWaiting) {
          st->answer = IncomingRequestState::Answer::kDropped;
          st->cv.notify_all();
        }
      }
      core_->queue.clear();
      core_->cv.notify_all();
      // Answers already handed over are sent before the connections are torn down.
      core_->cv.wait_for(lock, kSendGrace, [&] { return core_->busy == 0; });
    }
    if (daemon_) MHD_stop_daemon(daemon_);
  }

  Result<void> start(UniqueFd listener) {
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                           MHD_USE_POLL | MHD_USE_ITC;
    const int fd = listener.get();
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpServer::on_access, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_URI_LOG_CALLBACK, &HttpServer::on_uri, this, MHD_OPTION_UNESCAPE_CALLBACK,
        &HttpServer::on_unescape, this, MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::on_completed,
        this, MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::on_connection, this, MHD_OPTION_END);
    if (!daemon_) return fail("the HTTP server could not start");
    (void)listener.release();  // the daemon owns it now
    return {};
  }

  Result<std::unique_ptr<IncomingRequest>> next() {
    std::unique_lock lock(core_->m);
    core_->cv.wait(lock,
                   [&] { return core_->unblocked || core_->failed || !core_->queue.empty(); });
    if (core_->unblocked) return fail("the server was stopped");
    if (core_->queue.empty()) return fail("the server's listener failed");
    auto st = std::move(core_->queue.front());
    core_->queue.pop_front();
    return std::make_unique<IncomingRequest>(std::move(st));
  }

  void unblock() {
    std::unique_lock lock(core_->m);
    if (core_->unblocked) return;
    core_->unblocked = true;
    core_->cv.notify_all();
    // The port closes now; idle keep-alive connections close too.
    if (daemon_) {
      const MHD_socket fd = MHD_quiesce_daemon(daemon_);
      // The library's thread may still be polling the socket, which keeps it listening after a
      // close alone; a shutdown ends the listening at once.
      if (fd != MHD_INVALID_SOCKET) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }
    for (auto& [c, info] : core_->conns)
      if (!info.busy && info.fd >= 0) ::shutdown(info.fd, SHUT_RDWR);
    // Requests queued but not taken are answered by the server's default and closed.
    for (auto& st : core_->queue) {
      std::lock_guard sl(st->m);
      if (st->answer == IncomingRequestState::Answer::kWaiting) {
        st->answer = IncomingRequestState::Answer::kDropped;
        st->cv.notify_all();
      }
    }
    core_->queue.clear();
  }

 private:
  static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = new Holder{std::make_shared<IncomingRequestState>()};
    h->state->core = self->core_;
    h->state->target = uri ? uri : "";
    h->state->cap = self->body_limit_;
    return h;
  }

  // The target stays as it was sent.
  static size_t on_unescape(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  static void on_connection(void* cls, MHD_Connection* c, void**,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard lock(self->core_->m);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const int fd = info ? info->connect_fd : -1;
      self->core_->conns[c] = HttpCore::Conn{fd, false};
      if (self->core_->unblocked && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    } else {
      auto it = self->core_->conns.find(c);
      if (it != self->core_->conns.end()) {
        if (it->second.busy && self->core_->busy > 0) --self->core_->busy;
        self->core_->conns.erase(it);
        self->core_->cv.notify_all();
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
        if (h->state->answer == IncomingRequestState::Answer::kWaiting ||
            h->state->answer == IncomingRequestState::Answer::kReady) {
          h->state->client_gone = true;
          h->state->cv.notify_all();
        }
      }
      delete h;
    }
    std::lock_guard lock(self->core_->m);
    auto it = self->core_->conns.find(c);
    if (it != self->core_->conns.end() && it->second.busy) {
      it->second.busy = false;
      if (self->core_->busy > 0) --self->core_->busy;
      self->core_->cv.notify_all();
    }
  }

  static MHD_Result on_access(void* cls, MHD_Connection* c, const char*, const char* method,
                              const char*, const char* upload, size_t* upload_size,
                              void** con_cls) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* h = static_cast<Holder*>(*con_cls);
    if (!h) return MHD_NO;
    IncomingRequestState& st = *h->state;

    if (!st.started) {
      st.started = true;
      st.conn = c;
      st.method = method ? method : "";
      MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &st);
      st.declared_length = parse_length(
          MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH));
      {
        std::lock_guard lock(self->core_->m);
        if (self->core_->unblocked) return MHD_NO;
        auto it = self->core_->conns.find(c);
        if (it != self->core_->conns.end() && !it->second.busy) {
          it->second.busy = true;
          ++self->core_->busy;
        }
        self->core_->queue.push_back(h->state);
        self->core_->cv.notify_all();
      }
      if (!st.declared_length || *st.declared_length <= st.cap) return MHD_YES;
      // A declared body over the limit is answered before a byte of it is read (and before any
      // interim 100).
      std::unique_lock sl(st.m);
      wait_for_answer(sl, st);
      if (st.answer != IncomingRequestState::Answer::kReady) return queue_answer(c, st);
      // The client may send its body regardless; closing with those bytes unread would reset
      // the connection before the answer is read, so it goes past the library with a drain.
      if (st.response) {
        MHD_destroy_response(st.response);
        st.response = nullptr;
      }
      write_past_library(st);
      return MHD_NO;
    }

    std::unique_lock lock(st.m);
    if (*upload_size > 0) {
      const size_t n = *upload_size;
      *upload_size = 0;
      if (st.answer == IncomingRequestState::Answer::kDropped) return MHD_NO;
      if (st.answer == IncomingRequestState::Answer::kReady) {
        write_past_library(st);
        return MHD_NO;
      }
      const size_t room = st.cap - st.body.size();
      st.body.append(upload, std::min(n, room));
      st.last_byte = std::chrono::steady_clock::now();
      if (n > room) {
        st.over = true;
        st.cv.notify_all();
        wait_for_answer(lock, st);
        if (st.answer == IncomingRequestState::Answer::kReady) write_past_library(st);
        return MHD_NO;
      }
      st.cv.notify_all();
      return MHD_YES;
    }

    // The whole request is in.
    st.body_done = true;
    st.cv.notify_all();
    wait_for_answer(lock, st);
    if (st.answer == IncomingRequestState::Answer::kDropped) return MHD_NO;
    return queue_answer(c, st);
  }

  std::shared_ptr<HttpCore> core_;
  const size_t body_limit_;
  MHD_Daemon* daemon_ = nullptr;
};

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
  for (;;) {
    if (st.client_gone) break;
    if (st.over || (st.body_done && st.body.size() > limit)) {
      return HttpBody{st.body.substr(0, limit), true};
    }
    if (st.body_done) return HttpBody{std::move(st.body), false};
    if (st.answer == IncomingRequestState::Answer::kDropped) break;
    if (st.cv.wait_until(lock, st.last_byte + kBodyStall) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= st.last_byte + kBodyStall) {
      st.drop_locked();
      return fail("the client stopped sending the body");
    }
  }
  st.drop_locked();
  return fail("the client went away");
}

Result<std::shared_ptr<HttpServer>> http_listen(UniqueFd listener, size_t body_limit) {
  auto server = std::make_shared<HttpServer>(body_limit);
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
  bool closing = true;
  if (auto core = st.core.lock()) {
    std::lock_guard lock(core->m);
    closing = core->unblocked;
  }
  MHD_Response* r = make_response(headers, body, closing);
  if (!r) return fail("the answer could not be made");
  std::lock_guard lock(st.m);
  if (st.answer != IncomingRequestState::Answer::kWaiting || st.client_gone) {
    MHD_destroy_response(r);
    if (st.answer == IncomingRequestState::Answer::kWaiting)
      st.answer = IncomingRequestState::Answer::kDropped;
    return fail("the client is gone");
  }
  st.response = r;
  st.status = status;
  st.answer_headers = headers;
  st.answer_body = std::move(body);
  st.answer = IncomingRequestState::Answer::kReady;
  st.cv.notify_all();
  return {};
}

}  // namespace platform

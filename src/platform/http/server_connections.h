// Internal to the HTTP server: the table of its connections, the phase each is in, the limits
// its clock keeps on each phase, and the choice of the connection that makes room near the cap.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/http_server.h"

struct MHD_Connection;

namespace platform {

using Clock = std::chrono::steady_clock;

class HttpConnectionSlots {
 public:
  explicit HttpConnectionSlots(unsigned max) : max(max ? max : default_max_connections()) {}
  const unsigned max;
  // Connections held and not yet closed here, by every server that shares the slots.
  std::atomic<size_t> open{0};
};

// What the server's threads share with each other and with the requests. A request's own steps
// take only its connection's lock (`Conn::m`) and, to hand the request over, `m`: many
// connections run at once without waiting for each other. Lock order: a request's `m`, then
// `HttpCore::m`, then a `Conn::m`.
struct HttpCore {
  using Requests = std::vector<std::shared_ptr<IncomingRequestState>>;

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
    // Set with `HttpCore::m` held; `closing` with the connection's `m` held too, once its
    // thread may run.
    int fd = -1;
    bool closing = false;  // shut down here; the library has yet to close it

    // The rest is changed by the connection's own thread with `m` held, and by others with both
    // locks held.
    std::mutex m;
    Phase phase = Phase::kHead;
    Clock::time_point since;  // kHead: when the wait began; kBody: the last byte
    Clock::time_point began;  // kBody: when the body began
    bool busy = false;        // a request of it is being handled
    // Its request was refused at its head (its body, if any, is thrown away): in whatever
    // phase, it holds nothing worth keeping. Until the request is done.
    bool refused = false;
    Clock::time_point refused_at;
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

  // The cap, maybe shared with other servers; `slots->open` counts the connections in `conns`
  // that are not closing.
  std::shared_ptr<HttpConnectionSlots> slots;
  unsigned max_connections = 0;
  // Room kept for newcomers: beyond it, a new connection closes an idle one.
  unsigned evict_above = 0;

  static Conn* conn_of(MHD_Connection* c);

  // Called with `m` held: the library closes it once its thread sees the shutdown.
  void close(Conn& conn);
  void shutdown_conn(MHD_Connection* c);
  // On the connection's own thread, without `m`.
  void set_phase(MHD_Connection* c, Phase phase);
  // As set_phase, for a request going on to its body or to the handler: false, and the phase
  // left as it is, when the connection is closing (the clock, a stop or a newcomer ended it),
  // so that a request the server answered itself or is cutting off is never handed over.
  bool enter(MHD_Connection* c, Phase phase);
  // A request of the connection is being handled, or no longer; on its own thread, without `m`.
  void set_busy(MHD_Connection* c, bool now_busy);
  // When the clock next has to look at the connection; called with `conn.m` held.
  Clock::time_point due(const Conn& conn) const;
  // Called with `m` held, for a connection nobody else knows yet.
  void timed(const Conn& conn);

  // The clock's look at every connection, with `m` held: closes those past their limits and
  // gives the requests of stalled bodies, which it answered, to `stalled`. When to look next.
  Clock::time_point look_locked(Clock::time_point now, Requests& stalled);
  // A stop's, with `m` held: closes idle connections and those whose bodies are still arriving,
  // which get the default answer; their requests go to `ended`.
  void stop_locked(Requests& ended);
  // A new connection of the library, with `m` held: near the cap, another makes room first;
  // without room, or after a stop, it is shut at once.
  Conn& add_locked(MHD_Connection* c, int fd);
  // The library is done with the connection; with `m` held.
  void remove_locked(MHD_Connection* c);

 private:
  // Near the cap, with `m` held: closes the connection that holds least; false with none to
  // close.
  bool make_room_locked();
  // The phase change of both; with `unless_closing`, none for a connection that is closing.
  bool move_to(MHD_Connection* c, Phase phase, bool unless_closing);
};

}  // namespace platform

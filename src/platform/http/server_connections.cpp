#include "platform/http/server_connections.h"

#include <microhttpd.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "platform/http/server_wire.h"

namespace platform {
namespace {

// Whether the peer acknowledged bytes since the clock last looked; called with both locks held.
bool took_more(HttpCore::Conn& conn) {
  const uint64_t taken = bytes_taken(conn.fd);
  if (taken == conn.taken) return false;
  conn.taken = taken;
  return true;
}

// A client that stopped reading: the unsent rest of its answer is dropped with a reset, instead
// of lingering in the socket's buffer after the close. Called with both locks held.
void cut(HttpCore& core, HttpCore::Conn& conn) {
  const linger reset{1, 0};
  (void)::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  core.close(conn);
}

}  // namespace

std::shared_ptr<HttpConnectionSlots> http_connection_slots(unsigned max_connections) {
  return std::make_shared<HttpConnectionSlots>(max_connections);
}

HttpCore::Conn* HttpCore::conn_of(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

void HttpCore::close(Conn& conn) {
  ::shutdown(conn.fd, SHUT_RDWR);
  if (!conn.closing) slots->open.fetch_sub(1, std::memory_order_relaxed);
  conn.closing = true;
}

void HttpCore::shutdown_conn(MHD_Connection* c) {
  auto it = conns.find(c);
  if (it == conns.end() || it->second.fd < 0) return;
  std::lock_guard cl(it->second.m);
  close(it->second);
}

bool HttpCore::move_to(MHD_Connection* c, Phase phase, bool unless_closing) {
  Conn* conn = conn_of(c);
  if (!conn) return false;
  Clock::time_point next;
  {
    std::lock_guard lock(conn->m);
    if (unless_closing && conn->closing) return false;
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
  return true;
}

void HttpCore::set_phase(MHD_Connection* c, Phase phase) {
  (void)move_to(c, phase, false);
}

bool HttpCore::enter(MHD_Connection* c, Phase phase) {
  return move_to(c, phase, true);
}

void HttpCore::set_busy(MHD_Connection* c, bool now_busy) {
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

Clock::time_point HttpCore::due(const Conn& conn) const {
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

void HttpCore::timed(const Conn& conn) {
  if (due(conn) < next_watch.load()) watch_cv.notify_all();
}

Clock::time_point HttpCore::look_locked(Clock::time_point now, Requests& stalled) {
  auto next = Clock::time_point::max();
  for (auto& [c, conn] : conns) {
    if (conn.closing || conn.fd < 0) continue;
    std::lock_guard cl(conn.m);
    const auto at = due(conn);
    if (now < at) {
      next = std::min(next, at);
      continue;
    }
    if (conn.phase == Phase::kHead) {
      // The head limit counts from the end of the previous answer, which is when the client
      // has read it: until then the connection is held to the send limit.
      const bool unread = bytes_unsent(conn.fd) > 0;
      if (unread && !conn.draining) {
        conn.draining = true;
        conn.taken = bytes_taken(conn.fd);
        conn.since = now;
      } else if (unread) {
        if (!took_more(conn)) {
          cut(*this, conn);
          continue;
        }
        conn.since = now;
      } else if (conn.draining) {
        conn.draining = false;
        conn.since = now;
      } else {
        close(conn);
        continue;
      }
      next = std::min(next, due(conn));
    } else if (conn.phase == Phase::kSending) {
      // The library waits for room in the socket's buffer, which a client that reads little
      // at a time makes only after a large drain: what counts is whether it takes bytes.
      if (bytes_unsent(conn.fd) > 0 && !took_more(conn)) {
        cut(*this, conn);
        continue;
      }
      conn.since = now;
      next = std::min(next, due(conn));
    } else if (conn.phase == Phase::kBody) {
      send_stalled(conn.fd);
      close(conn);
      if (auto st = conn.request.lock()) stalled.push_back(std::move(st));
    }
  }
  return next;
}

void HttpCore::stop_locked(Requests& ended) {
  for (auto& [c, info] : conns) {
    if (info.closing || info.fd < 0) continue;
    std::lock_guard cl(info.m);
    if (info.phase == Phase::kBody) {
      // Nothing of it is in the handler's hands yet: it would only hold a thread, a
      // descriptor and a slot of the cap for as long as its client trickles.
      send_stalled(info.fd);
      if (auto st = info.request.lock()) ended.push_back(std::move(st));
      close(info);
    } else if (!info.busy) {
      close(info);
    }
  }
}

bool HttpCore::make_room_locked() {
  // A request already refused makes room first, in whatever phase: it holds nothing worth
  // keeping, whatever its age. Then the connection that has waited longest for a request head,
  // so that clients that send theirs get in however many idle ones there are. One whose bytes
  // wait unread is spared: its thread may not have come to them yet. The count is of every
  // server sharing the cap; room is made among this one's connections.
  //
  // Each with the time it was seen with: its own thread may change it meanwhile, and a
  // connection is closed only while it is still as it was chosen.
  std::vector<std::pair<Clock::time_point, Conn*>> waiting;
  std::pair<Clock::time_point, Conn*> refused{Clock::time_point::max(), nullptr};
  std::pair<Clock::time_point, Conn*> slowest_body{Clock::time_point::max(), nullptr};
  const auto now = Clock::now();
  for (auto& [other, conn] : conns) {
    if (conn.closing || conn.fd < 0) continue;
    std::lock_guard cl(conn.m);
    if (conn.phase == Phase::kHead) waiting.emplace_back(conn.since, &conn);
    if (conn.refused && conn.refused_at < refused.first) refused = {conn.refused_at, &conn};
    // A body trickled in just under the stall limit could hold its place for hours.
    if (conn.phase == Phase::kBody && now - conn.began >= head_timeout &&
        conn.began < slowest_body.first)
      slowest_body = {conn.began, &conn};
  }
  if (refused.second) {
    Conn& conn = *refused.second;
    std::lock_guard cl(conn.m);
    if (conn.refused && conn.refused_at == refused.first) {
      // What the client has not read of its answer goes too.
      if (conn.phase == Phase::kSending) {
        cut(*this, conn);
      } else {
        close(conn);
      }
      return true;
    }
  }
  // Closed only while it is as it was seen: its thread may have begun another request since.
  const auto close_if = [this](Conn& conn, Phase phase, Clock::time_point seen) {
    std::lock_guard cl(conn.m);
    if (conn.phase != phase) return false;
    if ((phase == Phase::kHead ? conn.since : conn.began) != seen) return false;
    if (phase == Phase::kHead && conn.busy) return false;
    close(conn);
    return true;
  };
  while (!waiting.empty()) {
    auto oldest = std::min_element(waiting.begin(), waiting.end());
    Conn& conn = *oldest->second;
    const Clock::time_point seen = oldest->first;
    waiting.erase(oldest);
    pollfd p{conn.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;
    if (close_if(conn, Phase::kHead, seen)) return true;
  }
  // With no idle one left, the body that has been arriving longest goes; a fresh one is
  // never cut off for room.
  return slowest_body.second && close_if(*slowest_body.second, Phase::kBody, slowest_body.first);
}

HttpCore::Conn& HttpCore::add_locked(MHD_Connection* c, int fd) {
  const size_t open = slots->open.load(std::memory_order_relaxed);
  const bool made_room = open >= evict_above && make_room_locked();
  Conn& conn = conns[c];
  conn.fd = fd;
  conn.since = Clock::now();
  // The cap itself is kept here: the library's own limit sits above it for connections
  // whose threads are still ending.
  const bool full = open >= max_connections && !made_room;
  conn.closing = full || unblocked || failed;
  if (!conn.closing) slots->open.fetch_add(1, std::memory_order_relaxed);
  timed(conn);
  if (conn.closing && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return conn;
}

void HttpCore::remove_locked(MHD_Connection* c) {
  auto it = conns.find(c);
  if (it == conns.end()) return;
  if (!it->second.closing) slots->open.fetch_sub(1, std::memory_order_relaxed);
  bool was_busy = false;
  {
    std::lock_guard cl(it->second.m);
    was_busy = it->second.busy;
  }
  conns.erase(it);
  if (was_busy && --busy == 0) cv.notify_all();
}

}  // namespace platform

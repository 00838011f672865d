/*
 * The handler's side of a request: reading its body and giving its answer through the shared
 * state, under that state's lock. Each step wakes the connection's thread through `cv`, which then
 * sends the answer or gives up; a request is answered at most once, since every path leaves
 * `kWaiting` only once.
 */
#include "platform/http/server_request.h"

#include <algorithm>
#include <utility>

namespace platform {

void IncomingRequestState::drop_locked() {
  if (answer != Answer::kWaiting) return;
  answer = Answer::kDropped;
  cv.notify_all();
  if (!conn) return;
  // The request's `m` is held here before `HttpCore::m`, the lock order the core keeps.
  if (auto c = core.lock()) {
    std::lock_guard lock(c->m);
    c->shutdown_conn(conn);
  }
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
  limit = std::min(limit, st.body.cap);
  // A declared length above the limit returns at once, flagged true and empty, without waiting for
  // any byte.
  if (st.declared_length && *st.declared_length > limit) return HttpBody{{}, true};
  // The server's clock ends a body that stops arriving; this waits for the outcome.
  st.cv.wait(lock, [&] {
    return st.client_gone || st.over || st.body_done ||
           st.answer != IncomingRequestState::Answer::kWaiting;
  });
  if (st.answer == IncomingRequestState::Answer::kWaiting && !st.client_gone) {
    // A discarded body counts only `discarded`, so `got` is that count; e.g. limit 10 with 12
    // bytes kept gives the first 10, flagged true.
    const size_t got = st.discard ? st.discarded : st.body.bytes.size();
    if (st.over || got > limit) return HttpBody{st.body.bytes.substr(0, limit), true, st.discard};
    HttpBody out{std::move(st.body.bytes), false, st.discard};
    // The bytes were moved out, so their share of the budget is given back now.
    st.release_body_locked();
    return out;
  }
  // `kQueued` here means the server answered the request itself; the connection is not dropped.
  if (st.answer == IncomingRequestState::Answer::kQueued) return fail("the server answered");
  st.drop_locked();
  return fail("the client went away");
}

Result<void> http_respond(IncomingRequest& request, unsigned status, const HttpHeaders& headers,
                          std::optional<std::string> body) {
  IncomingRequestState& st = *request.state();
  {
    std::lock_guard lock(st.m);
    // A second answer, or one after the client left, fails; a still waiting request becomes
    // `kDropped`, so the destructor sends no default.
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

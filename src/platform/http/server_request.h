// Internal to the HTTP server: what a request shares between its connection's thread and the
// handler that answers it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/http_server.h"
#include "platform/http/server_budget.h"
#include "platform/http/server_connections.h"

namespace platform {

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
  KeptBody body;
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
  void release_body_locked() { body.release(budget.get()); }

  // Called with `m` held: wakes the connection's thread, or closes the connection when that
  // thread is not waiting in the handler.
  void drop_locked();

  // Called with `m` held by `lock`.
  void wait_for_answer(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return answer != Answer::kWaiting; });
  }
};

}  // namespace platform

// Detached threads that are kept for a while after their work and reused. A thread that the
// scheduler has to place anew waits for a time slice on a busy machine; one that sleeps and is
// woken does not. Every piece of work still gets a thread of its own: when no kept thread is idle,
// a new one starts, without a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/base/result.h"

namespace platform {

class ThreadCache {
 public:
  // Threads get `stack_size` bytes of stack (0: the system's default) and end after `idle`
  // without work.
  explicit ThreadCache(size_t stack_size, std::chrono::milliseconds idle = std::chrono::seconds(10))
      : stack_size_(stack_size), idle_(idle) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs `fn` on an idle kept thread, or on a new one. Fails only when no thread can be
  // started. The cache must outlive its threads: keep it for the life of the program.
  Result<void> spawn(std::function<void()> fn);

 private:
  void serve(std::function<void()> first);

  const size_t stack_size_;
  const std::chrono::milliseconds idle_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t idle_threads_ = 0;
};

}  // namespace platform

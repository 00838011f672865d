/*
 * Work goes through a shared queue to a sleeping kept thread when one is free; otherwise a new
 * detached thread runs it first and then waits for more.
 */
#include "platform/runtime/thread_cache.h"

#include "platform/runtime/runtime.h"

namespace platform {

Result<void> ThreadCache::spawn(std::function<void()> fn) {
  bool handed = false;
  {
    std::lock_guard lock(m_);
    // Queue only while idle threads outnumber waiting work, so every queued job has a sleeper left
    // to take it.
    if (idle_threads_ > work_.size()) {
      work_.push_back(std::move(fn));
      handed = true;
    }
  }
  if (handed) {
    // Without the lock, which the woken thread takes at once.
    cv_.notify_one();
    return {};
  }
  return spawn_thread([this, fn = std::move(fn)]() mutable { serve(std::move(fn)); }, stack_size_);
}

void ThreadCache::serve(std::function<void()> first) {
  std::function<void()> fn = std::move(first);
  for (;;) {
    fn();
    // Releases the finished work's captures before sleeping.
    fn = nullptr;
    std::unique_lock lock(m_);
    ++idle_threads_;
    const bool got = cv_.wait_for(lock, idle_, [this] { return !work_.empty(); });
    --idle_threads_;
    if (!got) return;
    fn = std::move(work_.front());
    work_.pop_front();
  }
}

}  // namespace platform

// Threads of the shell: the GTK main thread, a task pool for async commands, a blocking pool for
// files, dialogs' waits and network calls, and detached threads.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "platform/base/result.h"

namespace platform {

// Records the calling thread as the main thread. Called once, before the event loop runs.
void mark_main_thread();
bool on_main_thread();
// Ends the program when called off the main thread: GTK and WebKit are not thread-safe.
void assert_main_thread(const char* where);

// Ends the program when called on the main thread.
void assert_main_thread_not(const char* where);
// Queues blocking work on the blocking pool without waiting for it. Throws std::system_error,
// without queuing the work, when the pool needs a thread and the system cannot start one.
void submit_blocking(std::function<void()> fn);

// Runs `fn` on the main thread (at once when already there). Any thread.
void on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits for its result. Never call it on the main thread: the
// wait would deadlock, so that ends the program.
template <class F>
auto on_main_wait(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  assert_main_thread_not("on_main_wait");
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  on_main([task] { (*task)(); });
  return future.get();
}

// Runs `fn` on the main thread, waiting for it when called from another thread and calling it
// directly on the main thread. For window operations that any thread may use.
template <class F>
auto main_sync(F&& fn) -> std::invoke_result_t<F> {
  if (on_main_thread()) return fn();
  return on_main_wait(std::forward<F>(fn));
}

// Starts a detached thread. A stack size of 0 takes the system's default. Fails only when the
// system cannot create the thread.
Result<void> spawn_thread(std::function<void()> fn, size_t stack_size = 0);

// Raises the soft limit of open descriptors to the hard limit, as programs that hold many
// sockets do; the limit stays as it was when that fails. GLib, WebKit and libcurl poll, so
// descriptors past 1,024 are no harm to them.
void raise_descriptor_limit();

// Starts `fn` as a task of the async runtime (created on first use). Throws as submit_blocking
// does.
void spawn_async(std::function<void()> fn);

// Runs blocking work on the blocking pool and waits for it. Call it from a task or another
// worker thread, never from the main thread. Throws as submit_blocking does, and rethrows what
// `fn` throws.
template <class F>
auto run_blocking(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  assert_main_thread_not("run_blocking");
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto future = task->get_future();
  submit_blocking([task] { (*task)(); });
  return future.get();
}

}  // namespace platform

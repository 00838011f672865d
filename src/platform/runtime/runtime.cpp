#include "platform/runtime/runtime.h"

#include <glib.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::atomic<bool> main_marked{false};
std::thread::id main_id;

// Worker threads taking jobs from one queue. A job that finds every worker busy starts one more,
// so blocking work never starves behind other blocking work and there is no limit; threads
// above the minimum end after a quiet minute.
class Pool {
 public:
  explicit Pool(size_t min_threads) : min_(min_threads) {}

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    // Each idle worker takes one queued job; one that was woken but has not yet taken its job
    // still counts as idle, so compare with the jobs still waiting.
    if (jobs_.size() >= idle_) {
      ++threads_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        // The job is not queued: it would wait behind work that may never end. The caller
        // hears of it and answers its call.
        --threads_;
        throw;
      }
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      // Threads above the minimum end after a quiet minute.
      bool woke =
          ready_.wait_for(lock, std::chrono::seconds(60), [this] { return !jobs_.empty(); });
      --idle_;
      if (!woke) {
        if (threads_ > min_) {
          --threads_;
          return;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // A job answers its own failures; one that throws anyway must not end the program.
      try {
        job();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "a background job failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "a background job failed\n");
      }
      lock.lock();
    }
  }

  const size_t min_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

Pool& task_pool() {
  // Tasks await blocking work, so a task pool that cannot grow could deadlock; it grows too.
  static Pool* pool = new Pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(2);
  return *pool;
}

gboolean run_on_main(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_fn(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

struct ThreadStart {
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->fn();
  return nullptr;
}

}  // namespace

void mark_main_thread() {
  main_id = std::this_thread::get_id();
  main_marked = true;
}

bool on_main_thread() {
  return main_marked && std::this_thread::get_id() == main_id;
}

void assert_main_thread(const char* where) {
  if (!on_main_thread()) {
    std::fprintf(stderr, "%s called off the main thread\n", where);
    std::abort();
  }
}

void assert_main_thread_not(const char* where) {
  if (on_main_thread()) {
    std::fprintf(stderr, "%s would block the main thread\n", where);
    std::abort();
  }
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_on_main,
                             new std::function<void()>(std::move(fn)), free_fn);
}

Result<void> spawn_thread(std::function<void()> fn, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0 && pthread_attr_setstacksize(&attr, stack_size) != 0) {
    pthread_attr_destroy(&attr);
    return fail("bad stack size");
  }
  auto* start = new ThreadStart{std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return fail("cannot create thread");
  }
  return {};
}

void spawn_async(std::function<void()> fn) {
  task_pool().submit(std::move(fn));
}

void submit_blocking(std::function<void()> fn) {
  blocking_pool().submit(std::move(fn));
}

}  // namespace platform

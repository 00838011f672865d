#include "platform/runtime/thread_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Work that waits for all of its kind to be running at once: it only finishes when every piece
// has a thread of its own.
// How many pieces of work the current thread has run before.
thread_local int served = 0;

struct Rendezvous {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, done = 0, on_used_threads = 0;
  std::set<std::thread::id> threads;

  void meet(int all) {
    std::unique_lock lock(m);
    ++running;
    threads.insert(std::this_thread::get_id());
    if (served++ > 0) ++on_used_threads;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return running >= all; }))
        << "work waited for a thread";
    ++done;
    cv.notify_all();
  }
  void wait_done(int all) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return done >= all; }));
  }
};

TEST(ThreadCache, EveryPieceOfWorkGetsItsOwnThreadAndFinishedOnesAreReused) {
  ThreadCache cache(256 * 1024, 1s);
  constexpr int kAll = 40;
  Rendezvous first;
  for (int i = 0; i < kAll; ++i) ASSERT_TRUE(cache.spawn([&] { first.meet(kAll); }));
  first.wait_done(kAll);
  EXPECT_EQ(first.threads.size(), size_t(kAll));

  std::this_thread::sleep_for(200ms);  // the threads go idle
  Rendezvous second;
  for (int i = 0; i < kAll; ++i) ASSERT_TRUE(cache.spawn([&] { second.meet(kAll); }));
  second.wait_done(kAll);
  EXPECT_EQ(first.on_used_threads, 0);
  EXPECT_EQ(second.on_used_threads, kAll) << "the idle threads took the new work";
  std::this_thread::sleep_for(1500ms);  // the threads end before the cache goes
}

TEST(ThreadCache, IdleThreadsEnd) {
  auto* cache = new ThreadCache(0, 50ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache->spawn([&] { ++ran; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ran.load(), 4);
  // Every thread has ended after its idle time, so the cache can go.
  delete cache;
}

}  // namespace
}  // namespace platform

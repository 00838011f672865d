#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace platform {
namespace {

// A job that throws is a fault of that job alone: the program and the pool go on.
TEST(Runtime, AThrowingJobEndsNeitherTheProgramNorThePool) {
  for (int i = 0; i < 4; ++i) {
    spawn_async([] { throw std::runtime_error("task fault"); });
    submit_blocking([] { throw 42; });
  }
  std::promise<int> later;
  auto got = later.get_future();
  spawn_async([&later] { later.set_value(run_blocking([] { return 7; })); });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), 7);
}

// What blocking work throws reaches the task that waits for it, which can answer with it.
TEST(Runtime, RunBlockingHandsTheThrowToItsCaller) {
  std::promise<std::string> caught;
  auto got = caught.get_future();
  spawn_async([&caught] {
    try {
      run_blocking([]() -> int { throw std::runtime_error("no memory"); });
      caught.set_value("nothing thrown");
    } catch (const std::exception& e) {
      caught.set_value(e.what());
    }
  });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "no memory");
}

TEST(BlockingPool, AJobNeverWaitsBehindLongJobsWhileTheyHoldEveryWorker) {
  // Idle workers first: four jobs that only end together need four of them.
  constexpr int kWarm = 4;
  auto together = std::make_shared<std::latch>(kWarm);
  auto warm_done = std::make_shared<std::latch>(kWarm);
  for (int i = 0; i < kWarm; ++i) {
    submit_blocking([together, warm_done] {
      together->arrive_and_wait();
      warm_done->count_down();
    });
  }
  warm_done->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Long jobs (a dialog's wait) handed over back to back, faster than the idle workers wake up:
  // a job after them must still start at once.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  constexpr int kLong = 16;
  for (int i = 0; i < kLong; ++i) submit_blocking([released] { released.wait(); });
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  submit_blocking([ran] { ran->set_value(); });
  bool started = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release->set_value();
  EXPECT_TRUE(started) << "the job waited behind the long ones";
}

}  // namespace
}  // namespace platform

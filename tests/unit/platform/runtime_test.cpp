#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace platform

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include "platform/webview/window.h"
#include "platform/webview/window_record.h"

namespace platform {
namespace {

void run_pending_main_work() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A script handed over from another thread waits for the main thread's turn; a window destroyed
// in between reports the script as not taken, as does one that is gone already.
TEST(RunPageScript, AWindowGoneBeforeItsTurnReportsTheScriptNotTaken) {
  // This thread stands in for the main loop, which holds the main context while it runs.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  auto rec = std::make_shared<WindowRecord>();
  rec->label = "main";
  const WindowRef window(rec);
  std::optional<bool> taken;
  const auto hand_over = [&] {
    std::thread([&] { window.run_page_script("1", [&](bool t) { taken = t; }); }).join();
  };

  hand_over();
  EXPECT_FALSE(taken.has_value()) << "nothing is decided before the main thread's turn";
  rec->alive = false;
  run_pending_main_work();
  EXPECT_EQ(taken, false) << "destroyed before its turn";

  taken.reset();
  hand_over();
  run_pending_main_work();
  EXPECT_EQ(taken, false) << "gone already";
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace platform

/*
 * Tests two window helpers: hub_notice_script must build a guarded JavaScript call passing a JSON
 * object with id before type, and closes_itself decides from a label alone whether a window closes
 * itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "windows/window_commands.h"

namespace obx {
namespace {

TEST(HubNotice, CallsTheHookWithIdThenType) {
  // The && guard makes the script call the hook only when it is defined.
  EXPECT_EQ(
      hub_notice_script("opened", "app-tamsic-1"),
      R"(window.__obxDesktopWindows&&window.__obxDesktopWindows({"id":"app-tamsic-1","type":"opened"}))");
  EXPECT_EQ(
      hub_notice_script("closed", "app-a-b-12"),
      R"(window.__obxDesktopWindows&&window.__obxDesktopWindows({"id":"app-a-b-12","type":"closed"}))");
  // Quotes and backslashes stay inside the JSON string.
  EXPECT_EQ(
      hub_notice_script("focus", "a\"b\\c"),
      R"(window.__obxDesktopWindows&&window.__obxDesktopWindows({"id":"a\"b\\c","type":"focus"}))");
}

TEST(CloseWindow, OnlySignInAndAppWindowsCloseThemselves) {
  struct Case {
    const char* label;
    bool closes;
  };
  // Only exact "account" and labels starting "app-" close, so "accounts", "Account", "app" and
  // "xapp-a-1" fail.
  const Case cases[] = {
      {"account", true},  {"app-tamsic-1", true}, {"app-", true},
      {"main", false},    {"popup-0", false},     {"accounts", false},
      {"Account", false}, {"app", false},         {"xapp-a-1", false},
  };
  // Streaming the label names the failing case in the output.
  for (const Case& c : cases) EXPECT_EQ(closes_itself(c.label), c.closes) << c.label;
}

}  // namespace
}  // namespace obx

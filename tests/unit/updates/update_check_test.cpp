/*
 * Checks that the update messages come out word for word, with the app name and both versions
 * placed in the sentence and a blank line before the question.
 */
#include "updates/update_check.h"

#include <gtest/gtest.h>

namespace obx {
namespace {

TEST(UpdateTexts, AreWordForWord) {
  EXPECT_EQ(no_update_text("Tamsic", "0.4.0"), "Tamsic 0.4.0 is the newest version.");
  EXPECT_EQ(update_prompt_text("Tamsic", "0.5.0", "0.4.0"),
            "Tamsic 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Tamsic closes and "
            "opens again; save your work first.");
}

}  // namespace
}  // namespace obx

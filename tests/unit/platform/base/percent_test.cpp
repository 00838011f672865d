/*
 * Checks percent_decode on a table of inputs, each under both BadEscape rules. Well-formed escapes
 * decode exactly once, so "%2541" gives "%41". A malformed escape either makes the call return
 * nullopt (kRefuse) or is copied through as written (kKeep).
 */
#include "platform/base/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(PercentDecode, DecodesOnceAndTreatsBadEscapesByTheCallersRule) {
  struct Case {
    std::string in;
    std::optional<std::string> refused;  // under kRefuse
    std::string kept;                    // under kKeep
  };
  const Case cases[] = {
      {"/a%2Fb", "/a/b", "/a/b"},
      {"%2f%2F", "//", "//"},
      {"%2541", "%41", "%41"},
      {"a+b", "a+b", "a+b"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%zz", std::nullopt, "%zz"},
      {"50%", std::nullopt, "50%"},
      {"%4", std::nullopt, "%4"},
      {"%+4", std::nullopt, "%+4"},
      {"% 41", std::nullopt, "% 41"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in, BadEscape::kRefuse), c.refused) << c.in;
    // Under kKeep "%%41" gives "%A": the first percent cannot start an escape and is kept, and the
    // "%41" after it still decodes.
    EXPECT_EQ(percent_decode(c.in, BadEscape::kKeep), c.kept) << c.in;
  }
}

}  // namespace
}  // namespace platform

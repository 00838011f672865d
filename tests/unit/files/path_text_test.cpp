/*
 * Checks path_text and is_utf8 on byte strings with and without malformed UTF-8, and parent_folder
 * and final_component on assorted paths, each as a table of cases.
 */
#include "files/path_text.h"

#include <gtest/gtest.h>

namespace obx {
namespace {

// Bytes that stand in for each run of invalid input in the expected texts.
const std::string kR = "\xEF\xBF\xBD";

TEST(PathText, ReplacesEachRunOfInvalidBytesOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Literals are split where the next letter is a hex digit, since "\xfe" followed by b would
  // otherwise continue the same escape.
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", kR},
      {"a\xff\xfe"
       "b",
       "a" + kR + "b"},
      {"\xff\xe2\x82\xac\xff", kR + "\xe2\x82\xac" + kR},
      {"x\xe2\x82", "x" + kR},  // cut short
      {"\xe2\x82"
       "A",
       kR + "A"},                // cut short before ASCII
      {"\xc0\xaf", kR},          // overlong
      {"\xed\xa0\x80", kR},      // surrogate
      {"\xf4\x90\x80\x80", kR},  // past U+10FFFF
      {"\x80\x80", kR},          // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.bytes), c.text) << c.bytes;
    // Input is valid exactly when path_text leaves it unchanged; the NUL case shows that a zero
    // byte counts as valid.
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

TEST(FinalComponentAndParentFolder, IgnoreTrailingSeparatorsAndDots) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> name;
  };
  // Trailing separators and "." are skipped but ".." is not resolved, so "/a/.." keeps parent "/a"
  // and has no name. A relative path gets an empty parent, not a missing one.
  const Case cases[] = {
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"/a/b/.", "/a", "b"},
      {"/a//b", "/a", "b"},
      {"/a/./b", "/a", "b"},
      {"/a", "/", "a"},
      {"/report.pdf", "/", "report.pdf"},
      {"report.pdf", "", "report.pdf"},
      {"/a/..", "/a", std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"//", std::nullopt, std::nullopt},
      {"/.", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parent = parent_folder(c.path);
    auto name = final_component(c.path);
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
  }
}

}  // namespace
}  // namespace obx

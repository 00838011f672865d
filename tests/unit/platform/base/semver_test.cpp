/*
 * Tests parse_semver, which splits a version into numeric major, minor and patch parts plus
 * pre-release and build texts; text() rebuilds the input exactly. The tests then check two
 * orderings. compare_semver ranks by precedence and ignores build metadata.
 * compare_semver_with_build uses build metadata only to break a precedence tie.
 */
#include "platform/base/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

TEST(ParseSemver, AcceptsTheGrammar) {
  struct Case {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Leading zeros are allowed in build identifiers ("001") and in alphanumeric pre-release
  // identifiers ("0A"). Each core number is held in a uint64_t, so UINT64_MAX is the largest major
  // accepted.
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"0.4.0", 0, 4, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-alpha0.0a", 1, 0, 0, "alpha0.0a", ""},
      {"1.0.0-0A", 1, 0, 0, "0A", ""},
      {"1.0.0-rc.1+build.1", 1, 0, 0, "rc.1", "build.1"},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"1.0.0+a-b.-", 1, 0, 0, "", "a-b.-"},
      {"1.0.0-a+b-c", 1, 0, 0, "a", "b-c"},
      {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // text() must give back the input unchanged, so pre and build are kept exactly as written.
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(ParseSemver, RejectsMalformedVersions) {
  // Refused: missing or extra core parts, leading zeros in a core number or a numeric pre-release
  // identifier, empty identifiers, characters other than ASCII letters, digits and hyphen, a
  // second plus sign, surrounding whitespace, and a major one past UINT64_MAX.
  const std::vector<const char*> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1..3",
      "1.2.",
      ".1.2",
      "-1.2.3",
      "1.2.-3",
      "a.b.c",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+b",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3-.a",
      "1.2.3-01",
      "1.2.3-a.00",
      "1.2.3+a..b",
      "1.2.3+a_b",
      "1.2.3-a_b",
      "1.2.3-ä",
      "1.2.3+b+c",
      "1.2.3-a+b+c",
      "18446744073709551616.0.0",
      "1.2.3\n",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}

// Numeric pre-release identifiers compare by value even beyond 64 bits, so "99999999999999999999"
// ranks below "100000000000000000000". Numeric identifiers rank below alphanumeric ones, and
// alphanumeric ones compare by ASCII, so "Z" precedes "alpha". A release ranks above its own
// pre-releases.
TEST(CompareSemver, FollowsPrecedence) {
  // Each one ranks below the next.
  const std::vector<const char*> chain = {
      "0.0.0",
      "0.0.1",
      "0.1.0",
      "0.4.0",
      "0.9.9",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-99999999999999999999",
      "1.0.0-100000000000000000000",
      "1.0.0-A",
      "1.0.0-Z",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  // Every ordered pair is compared, each entry with itself too, so the loop checks equality and
  // antisymmetry as well as order.
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      auto a = parse_semver(chain[i]);
      auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b) << chain[i] << " " << chain[j];
      const int c = compare_semver(*a, *b);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      // Only the sign of the result is checked, so any magnitude passes.
      EXPECT_EQ((c > 0) - (c < 0), want) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(CompareSemver, IgnoresBuildMetadata) {
  const std::vector<std::pair<const char*, const char*>> equal = {
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0", "1.0.0+1"},
      {"1.0.0-rc.1+x", "1.0.0-rc.1"},
  };
  for (const auto& [a, b] : equal)
    EXPECT_EQ(compare_semver(*parse_semver(a), *parse_semver(b)), 0) << a << " vs " << b;
}

// The update rule's order: precedence first, build metadata only to break a tie.
TEST(CompareSemverWithBuild, BreaksPrecedenceTiesByBuild) {
  // At equal precedence, no build ranks first, and numeric build identifiers compare by value
  // ("+2" below "+10"). Distinct build texts never compare equal: "+01" sorts after both "+1" and
  // "+1.a". Precedence still wins over any build, as "0.4.0-rc.1+b" below "0.4.0" shows.
  const std::vector<const char*> chain = {
      "0.4.0-rc.1", "0.4.0-rc.1+b", "0.4.0",      "0.4.0+0", "0.4.0+1",   "0.4.0+1.a",
      "0.4.0+01",   "0.4.0+2",      "0.4.0+10",   "0.4.0+a", "0.4.0+a.1", "0.4.0+b",
      "0.4.1-0",    "0.4.1",        "0.5.0-rc.1", "0.5.0",   "0.5.0+z",   "1.0.0",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      auto a = parse_semver(chain[i]);
      auto b = parse_semver(chain[j]);
      ASSERT_TRUE(a && b) << chain[i] << " " << chain[j];
      const int c = compare_semver_with_build(*a, *b);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ((c > 0) - (c < 0), want) << chain[i] << " vs " << chain[j];
    }
  }
}

}  // namespace
}  // namespace platform

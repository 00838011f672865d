// Semantic versions (semver.org 2.0.0): parsing, text form and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the '-', empty when none
  std::string build;  // build metadata without the '+', empty when none

  std::string text() const;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative, zero or positive; build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

// Precedence, then build metadata as the last tie-break: none ranks below any, and identifiers
// compare one by one as pre-release ones do. Zero only for identical versions; the update rule
// offers a release only when this is positive.
int compare_semver_with_build(const SemVer& a, const SemVer& b);

}  // namespace platform

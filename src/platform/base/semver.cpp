/*
 * Parses semantic version text into SemVer and orders versions. Parsing takes build metadata after
 * the first '+', then the pre-release after the first '-' of what remains. The rest must be
 * exactly three numeric core parts. Comparison goes by the core numbers, then the pre-release
 * identifiers; only compare_semver_with_build also looks at build metadata.
 */
#include "platform/base/semver.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// "0" or a digit run without a leading zero, fitting 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This guard ensures n * 10 + d stays within uint64_t, so a 21-digit core number is refused
    // instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    // substr with npos as the count takes the rest of the text. For example, "1..2" gives "1", "",
    // "2", and an empty text gives one empty part, which callers refuse.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a numeric identifier
// has no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_identifier_char(c)) return false;
    // Build identifiers may keep leading zeros; only pre-release ones refuse "01".
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int compare_numbers(uint64_t a, uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_text(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers compare as numbers (by length first once leading zeros are gone, whatever
// their size), the others in ASCII order, and numeric ones sort before the others. Leading zeros
// occur only in build metadata; there they break a tie of equal numbers, so "1" < "01".
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Leading zeros are stripped. An identifier of only zeros leaves an empty view, so "000"
    // compares as zero and ranks below "1".
    const std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Digit runs of equal length compare as text, which matches numeric order. For example, "9" <
    // "10" by length, and "12" < "13" by text.
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = compare_text(ta, tb)) return c;
    // When the values are equal, the longer raw text ranks higher.
    return compare_numbers(a.size(), b.size());
  }
  if (na != nb) return na ? -1 : 1;
  // Non-numeric identifiers compare byte by byte, so "Z" sorts before "a".
  return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
}

// Dot-separated identifier lists, one by one; fewer identifiers rank lower.
int compare_identifiers(std::string_view a, std::string_view b) {
  const auto ia = split_dots(a);
  const auto ib = split_dots(b);
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (int c = compare_identifier(ia[i], ib[i])) return c;
  }
  // When all shared identifiers are equal, the shorter list ranks lower: "alpha" < "alpha.1".
  return compare_numbers(ia.size(), ib.size());
}

}  // namespace

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // '+' is split off first, so a '-' inside build metadata, as in "1.0.0+build-5", is not taken as
  // a pre-release.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  // A pre-release sorts before the release itself.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    // For example, 1.0.0-rc.1 < 1.0.0.
    return a.pre.empty() ? 1 : -1;
  }
  return compare_identifiers(a.pre, b.pre);
}

int compare_semver_with_build(const SemVer& a, const SemVer& b) {
  if (int c = compare_semver(a, b)) return c;
  if (a.build.empty() || b.build.empty()) {
    if (a.build.empty() == b.build.empty()) return 0;
    return a.build.empty() ? -1 : 1;
  }
  // For example, 1.0.0+b.2 against 1.0.0+b.10: "b" ties, then 2 < 10, so the result is negative.
  return compare_identifiers(a.build, b.build);
}

}  // namespace platform

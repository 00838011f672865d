// Percent-decoding of escaped text, for the readers of request paths, headers and addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/hex.h"

namespace platform {

// What a '%' that is not followed by two hexadecimal digits does.
enum class BadEscape {
  kRefuse,  // the whole text is refused
  kKeep,    // the '%' stands for itself
};

// Decodes "%XX" escapes (either case) in one pass from left to right, so "%2541" gives "%41".
// Every other byte, '+' included, is copied.
inline std::optional<std::string> percent_decode(std::string_view s, BadEscape bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && s.size() - i >= 3 ? hex_value(s[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '%' && bad == BadEscape::kRefuse) {
      return std::nullopt;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace platform

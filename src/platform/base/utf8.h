// UTF-8 checks of byte strings that come from outside: file names, request paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Whether the bytes are valid UTF-8. A NUL byte is a character like any other: callers that
// refuse it say so in their own rules.
bool is_utf8(std::string_view bytes);

// The bytes with every maximal run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace platform

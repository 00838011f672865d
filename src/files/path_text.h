// Path texts as pages see them, and the split of a path into its folder and final name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/utf8.h"

namespace obx {

// The bytes with every maximal run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string path_text(std::string_view bytes);
// Whether the bytes are valid UTF-8 (NUL counts as a character).
using platform::is_utf8;

// The final component of a path, ignoring trailing "/" and "." segments; none for "/", "" and
// a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);

// The path without its final component ("/" for "/a", "" for a bare relative name); none for
// "/" and "".
std::optional<std::string_view> parent_folder(std::string_view path);

}  // namespace obx

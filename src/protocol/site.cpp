/*
 * Checks a configured response header before it goes on an answer: the name must be a non-empty
 * run of HTTP token characters.
 */
#include "protocol/site.h"

namespace obx {
namespace {

// tchar of HTTP: letters, digits and "!#$%&'*+-.^_`|~".
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // DEL (0x7F) is refused like the other control bytes, but bytes 0x80 and above pass, so UTF-8
    // text in a value stays.
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace obx

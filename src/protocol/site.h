// The site scheme's state: the site folder and the extra response headers of shell.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obx {

struct Site {
  std::filesystem::path root;
  // Sent first on every answer, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Whether a configured header can stand on an answer: the name is a non-empty HTTP token and
// the value holds no control character other than the tab (no line break, no NUL). A header
// that fails is left out of every answer and the rest of the answer stands: putting it on
// would either split the answer or be refused by the HTTP layer, and the shell must keep
// serving its site.
bool valid_header(std::string_view name, std::string_view value);

}  // namespace obx

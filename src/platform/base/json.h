// The JSON value type of the shell: nlohmann's ordered_json keeps record fields in the order they
// were set, which is the order they are written in.
#pragma once

#include <nlohmann/json.hpp>

namespace platform {
using Json = nlohmann::ordered_json;
}  // namespace platform

// The flags script: the first init script of every shell-built page, telling the page API which
// optional groups exist.
#pragma once

#include <string>

namespace obx {

// window.__obxShellFlags=Object.freeze({account:<bool>,suite:<bool>});
std::string flags_script(bool account, bool suite);

}  // namespace obx

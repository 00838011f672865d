/*
 * Builds the flags script by writing two booleans into a frozen object literal.
 */
#include "main/flags.h"

namespace obx {

std::string flags_script(bool account, bool suite) {
  return std::string("window.__obxShellFlags=Object.freeze({account:") +
         (account ? "true" : "false") + ",suite:" + (suite ? "true" : "false") + "});";
}

}  // namespace obx

// The shell's build-time configuration, generated from config/build.json.
#pragma once

#include "platform/base/build_config.h"
#include "platform/base/result.h"

namespace obx {

// Produces the configuration; the only work is parsing the shell version.
platform::Result<platform::BuildConfig> make_build_config();

}  // namespace obx

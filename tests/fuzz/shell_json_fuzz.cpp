// shell.json: any bytes give a configuration, never a crash.
#include "fuzz_check.h"
#include "main/shell_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)obx::parse_shell_config(obx::fuzz::text_of(data, size));
  return 0;
}

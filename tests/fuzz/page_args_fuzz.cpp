// Page arguments: the argument text of a page call read the way the transport reads it, then
// by the readers of the commands' arguments.
#include "files/dialog_opts.h"
#include "fuzz_check.h"
#include "platform/base/args.h"
#include "platform/base/json_strict.h"
#include "windows/open_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = platform::parse_json_strict(obx::fuzz::text_of(data, size),
                                          {.mark_unreadable_strings = true});
  if (!args || !args->is_object()) return 0;
  (void)platform::arg_string("obx_read_file", *args, "path");
  (void)platform::arg_bool("obx_updates_set_auto", *args, "on");
  (void)platform::arg_u64("obx_test", *args, "n");
  (void)platform::arg_opt_bool("obx_test", *args, "flag");
  (void)platform::arg_any(*args, "opts");
  (void)obx::read_dialog_opts("obx_open_dialog", platform::arg_any(*args, "opts"));
  (void)obx::read_open_args(*args);
  return 0;
}

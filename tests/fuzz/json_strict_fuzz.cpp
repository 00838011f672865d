// The strict JSON reader under every option a caller uses; what it accepts must read back the
// same from its own output.
#include "fuzz_check.h"
#include "platform/base/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform;
  std::string_view text = obx::fuzz::text_of(data, size);
  auto strict = parse_json_strict(text);
  (void)parse_json_strict(text, {.duplicates = keep_last});
  (void)parse_json_strict(text, {.mark_unreadable_strings = true});
  // A bound on values only refuses: what it lets through reads as without it.
  auto bounded = parse_json_strict(text, {.max_depth = 64, .max_values = 16});
  obx::fuzz::check(!bounded || (strict && *bounded == *strict),
                   "a value within the bounds reads as without them");
  if (strict) {
    auto again = parse_json_strict(strict->dump());
    obx::fuzz::check(again && *again == *strict, "a value read strictly reads back the same");
  }
  return 0;
}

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
  if (strict) {
    auto again = parse_json_strict(strict->dump());
    obx::fuzz::check(again && *again == *strict, "a value read strictly reads back the same");
  }
  return 0;
}

// updates.json, and the "updates" value of shell.json that configures the feed.
#include "fuzz_check.h"
#include "platform/base/json_strict.h"
#include "updates/update_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = obx::fuzz::text_of(data, size);
  (void)obx::read_prefs(text);
  if (auto value = platform::parse_json_strict(text, {.mark_unreadable_strings = true})) {
    if (auto config = obx::read_update_config(*value); config && *config)
      (void)obx::feed_usable(**config);
  }
  return 0;
}

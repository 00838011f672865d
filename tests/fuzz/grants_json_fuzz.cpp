// grants.json: a list read from the file is written back and read again unchanged.
#include "files/grants.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lists = obx::parse_grant_list(obx::fuzz::text_of(data, size));
  if (!lists) return 0;
  auto again = obx::parse_grant_list(obx::grant_list_json(*lists));
  obx::fuzz::check(again && *again == *lists, "grants.json reads back what was written");
  return 0;
}

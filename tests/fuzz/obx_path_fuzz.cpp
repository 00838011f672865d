// The path header of writeFile: what it decodes to is UTF-8 and no longer than the header.
#include "files/file_commands.h"
#include "files/path_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = obx::fuzz::text_of(data, size);
  auto path = obx::decode_path_header(value);
  if (path) {
    obx::fuzz::check(obx::is_utf8(*path), "a decoded path is UTF-8");
    obx::fuzz::check(path->size() <= value.size(), "decoding never lengthens the value");
  }
  return 0;
}

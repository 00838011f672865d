// The URL module: an address read and written out reads back as the same address, and a
// reference resolves against it without fault. The input is "base\nreference".
#include "fuzz_check.h"
#include "platform/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = obx::fuzz::text_of(data, size);
  size_t newline = text.find('\n');
  std::string_view base_text = text.substr(0, newline);
  std::string_view reference =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  (void)platform::raw_uri_path(text);
  auto base = platform::parse_url(base_text);
  if (!base) return 0;
  std::string written = base->text();
  auto again = platform::parse_url(written);
  obx::fuzz::check(again && again->text() == written, "an address reads back as itself");
  if (auto resolved = platform::resolve_url(*base, reference)) {
    std::string out = resolved->text();
    auto reread = platform::parse_url(out);
    obx::fuzz::check(reread && reread->text() == out, "a resolved address reads back as itself");
  }
  return 0;
}

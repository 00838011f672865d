// places.json: the map read is written back and read again unchanged.
#include "fuzz_check.h"
#include "windows/places.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obx::PlaceMap places = obx::read_places(obx::fuzz::text_of(data, size));
  obx::fuzz::check(obx::read_places(obx::write_places(places)) == places,
                   "places.json reads back what was written");
  return 0;
}

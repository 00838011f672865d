// .window-state.json: the states read are written back and read again unchanged.
#include "fuzz_check.h"
#include "platform/webview/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::WindowStates states = platform::parse_window_states(obx::fuzz::text_of(data, size));
  obx::fuzz::check(platform::parse_window_states(platform::window_states_json(states)) == states,
                   ".window-state.json reads back what was written");
  return 0;
}

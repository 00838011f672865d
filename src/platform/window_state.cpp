/*
 * Answers every request to save window state with the failure that no keeper is registered.
 */
#include "platform/window_state.h"

namespace platform {
Result<void> store_window_state(uint32_t) { return fail("no window-state keeper"); }
}  // namespace platform

// Carrying an accepted message into the hub page and the page's answer back: a hook script run
// in the page of "main", and the page's reply command, meeting in Control's pending map.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_http.h"
#include "control/control_state.h"
#include "platform/base/json.h"
#include "platform/base/result.h"

namespace platform {
class App;
}

namespace obx {

// How long a request waits for the page, from the moment its script was handed over.
inline constexpr std::chrono::seconds kPageWait{120};

// The script that hands message `id` to the hub page's hook, or answers "missing" itself when
// the page has no hook. The message travels as a JSON text for JSON.parse, never as an object
// literal, whose "__proto__" keys would set prototypes.
std::string control_hook_script(uint64_t id, const platform::Json& message,
                                const std::string& session_key);

// Hands a script to the hub page; false when there is no hub window. When the window goes before
// its page has taken the script, `lost` is called later, on any thread.
using HubLink = std::function<bool(const std::string& script, std::function<void()> lost)>;

// Forwards `message` and waits for the page's answer for at most `wait`. Any thread but the
// main thread.
PageOutcome forward_to_page(Control& control, const HubLink& hub, const platform::Json& message,
                            const std::string& session_key,
                            std::chrono::milliseconds wait = kPageWait);
// The same, to the window "main" of the application.
PageOutcome ask_page(platform::App& app, const platform::Json& message,
                     const std::string& session_key);

// The page's reply; main thread. `missing` set: the page had no listener.
platform::Result<platform::Json> obx_control_reply(std::string_view caller, Control& control,
                                                   uint64_t id, platform::Json answer,
                                                   std::optional<bool> missing);

// The error the client gets when the hub page has no listener.
platform::Json not_listening_error(const platform::Json& id);

// Whether a page answer may be written again: nesting within the bound and every string text.
bool usable_page_answer(const platform::Json& value);

}  // namespace obx

// A later start of the program hands its files to this one; the state of "main" is saved 700 ms
// after its last move or resize.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/webview/app.h"

namespace obx {

// The single-instance service's callback, on a thread of its own.
void take_second_launch(platform::HandOver hand_over);

// True only for the label "main": the one window whose state is kept.
bool window_state_filter(const std::string& label);

// The events hook of "main": each move or resize starts a thread that saves 700 ms later
// unless a newer move or resize came.
void debounce_window_state(const platform::WindowEvent& event);
void store_window_state_later(uint32_t generation);

// Attaches debounce_window_state to the window; a failure is ignored.
void attach_window_state_saving(platform::App& app, const platform::WindowRef& main);

// The counter of moves and resizes of "main".
extern std::atomic<uint32_t> window_state_generation;

}  // namespace obx

/*
 * Carries a message into the hub page and waits for its answer. forward_to_page stores a one-shot
 * callback under a fresh id in Control's pending map, hands control_hook_script to the page
 * through a HubLink, then blocks on a shared ReplySlot. It wakes when obx_control_reply, on the
 * main thread, takes that callback out and delivers the reply, when the link reports the script
 * lost, or when the wait runs out. Whichever comes first decides the result, and later deliveries
 * are ignored.
 */
#include "control/forward.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/webview/app.h"
#include "windows/suite_state.h"

namespace obx {
namespace {

using platform::Json;

// One forward's answer: the page's value (none for null), delivered at most once.
struct ReplySlot {
  std::mutex m;
  std::condition_variable cv;
  // Set by both a reply and a loss, so the waiter's predicate wakes on either; `lost` tells them
  // apart.
  bool delivered = false;
  bool lost = false;  // the hub went before its page took the script
  PageReply reply;
};

std::string js_string(const std::string& text) {
  // Escaped to ASCII: the literal stands in script text.
  return Json(text).dump(-1, ' ', true);
}

}  // namespace

Json not_listening_error(const Json& id) {
  return rpc_error(id, -32603, "Vantrel's hub is not listening");
}

bool usable_page_answer(const Json& value) {
  // An explicit stack instead of recursion, so deep nesting costs heap rather than call stack. The
  // root is depth 1, and scalars are never depth-checked: a string inside kControlMaxDepth nested
  // arrays still passes.
  std::vector<std::pair<const Json*, size_t>> todo = {{&value, 1}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_binary()) return false;
    if (!v->is_structured()) continue;
    if (depth > kControlMaxDepth) return false;
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

std::string control_hook_script(uint64_t id, const Json& message, const std::string& session_key) {
  const std::string n = std::to_string(id);
  // With no hook, the script answers for the page through obx_control_reply with missing set, so
  // the waiter ends at once instead of after `wait`.
  std::string s = "window.__obxDesktopControl?window.__obxDesktopControl(";
  s += n;
  s += ",JSON.parse(";
  s += js_string(sorted_json(message));
  s += "),{id:";
  s += js_string(session_key);
  s += "}):window.__ombrixInvoke('obx_control_reply',{id:";
  s += n;
  s += ",answer:null,missing:true})";
  return s;
}

PageOutcome forward_to_page(Control& control, const HubLink& hub, const Json& message,
                            const std::string& session_key, std::chrono::milliseconds wait) {
  // fetch_add returns the old value, so ids start at 1.
  const uint64_t id = control.next_id.fetch_add(1) + 1;
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(control.pending_mutex);
    // Registered before the script is sent, so even an immediate reply finds it.
    control.pending[id] = [slot](PageReply reply) {
      std::lock_guard l(slot->m);
      if (slot->delivered) return;
      slot->delivered = true;
      slot->reply = std::move(reply);
      slot->cv.notify_all();
    };
  }
  PageOutcome outcome;
  auto lost = [slot] {
    std::lock_guard l(slot->m);
    if (slot->delivered) return;
    slot->delivered = true;
    slot->lost = true;
    slot->cv.notify_all();
  };
  // With no hub window there is no wait, and the outcome stays default-constructed.
  if (hub(control_hook_script(id, message, session_key), lost)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock l(slot->m);
    if (slot->cv.wait_until(l, deadline, [&] { return slot->delivered; }) && !slot->lost) {
      PageReply& reply = slot->reply;
      if (reply.missing) {
        // The message's own id: clients match answers by id, and null is for unreadable ones.
        auto id_it = message.find("id");
        outcome = PageOutcome::of(not_listening_error(id_it != message.end() ? *id_it : Json()));
      } else if (!reply.answer) {
        outcome = PageOutcome::null();
      } else if (usable_page_answer(*reply.answer)) {
        outcome = PageOutcome::of(std::move(*reply.answer));
      }
    }
  }
  // Erased on every path, so a reply after a timeout finds nothing and the map does not grow.
  std::lock_guard lock(control.pending_mutex);
  control.pending.erase(id);
  return outcome;
}

PageOutcome ask_page(platform::App& app, const Json& message, const std::string& session_key) {
  Control& control = app.managed_state<Control>();
  return forward_to_page(
      control,
      [&app](const std::string& script, std::function<void()> lost) {
        auto hub = main_window(app);
        if (!hub) return false;
        hub->run_page_script(script, [lost = std::move(lost)](bool taken) {
          if (!taken) lost();
        });
        return true;
      },
      message, session_key);
}

platform::Result<Json> obx_control_reply(std::string_view caller, Control& control, uint64_t id,
                                         Json answer, std::optional<bool> missing) {
  if (caller != kHubLabel) return platform::fail("not_allowed: only the hub");
  PageReply reply;
  // `missing` outranks any answer; a null answer is stored as none, which the waiter turns into
  // PageOutcome::null.
  if (missing.value_or(false)) {
    reply.missing = true;
  } else if (!answer.is_null()) {
    reply.answer = std::move(answer);
  }
  std::lock_guard lock(control.pending_mutex);
  auto it = control.pending.find(id);
  if (it != control.pending.end()) {
    // Moved out and erased before the call, so a second reply for the same id is dropped; the
    // callback runs with pending_mutex held.
    auto send = std::move(it->second);
    control.pending.erase(it);
    send(std::move(reply));
  }
  return Json();
}

}  // namespace obx

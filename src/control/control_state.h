// The control endpoint's managed state: registered empty at every start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json.h"

namespace obx {

struct RunningServer;

struct Control {
  std::mutex token_mutex;
  std::optional<std::string> token;  // memory only, never written to disk

  std::mutex server_mutex;
  std::shared_ptr<RunningServer> server;  // null while stopped

  // Requests waiting for the hub page's answer, by request id.
  std::mutex pending_mutex;
  std::map<uint64_t, std::function<void(std::optional<platform::Json>)>> pending;

  std::atomic<uint64_t> next_id{0};
};

}  // namespace obx

// The file dialogs of the file commands, shown by the platform's dialog component.
#pragma once

#include <string>

#include "files/dialog_opts.h"

namespace obx {

// Shows each dialog modal to the window `parent_label`. Blocking: call it on the blocking pool.
class NativePicker : public FilePicker {
 public:
  explicit NativePicker(std::string parent_label) : parent_(std::move(parent_label)) {}
  std::optional<std::vector<PickedItem>> pick(const DialogRequest& request) override;

 private:
  std::string parent_;
};

}  // namespace obx

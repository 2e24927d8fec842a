// A fake window list: the table a test sets.
#pragma once

#include <optional>
#include <vector>

#include "platform/window_list.h"

namespace platform {

class FakeWindowList final : public WindowList {
 public:
  std::optional<std::vector<WindowInfo>> windows;
  std::optional<std::vector<WindowInfo>> onScreenWindows() override { return windows; }
};

}  // namespace platform

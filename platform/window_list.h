// The window server's list of on-screen windows, front to back, without
// desktop elements.
//
// Linux has no such list for other programs: EmptyWindowList answers none.
// FakeWindowList (testing/) serves a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One on-screen window. Each field is absent when the window server gives no
// value of the expected type.
struct WindowInfo {
  std::optional<int64_t> layer;  // 0 for normal windows, above 0 for raised ones
  std::optional<int32_t> ownerPID;
  std::optional<std::string> ownerName;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The on-screen windows in the window server's order, or nothing when the
  // list cannot be had.
  virtual std::optional<std::vector<WindowInfo>> onScreenWindows() = 0;
};

class EmptyWindowList final : public WindowList {
 public:
  std::optional<std::vector<WindowInfo>> onScreenWindows() override { return std::nullopt; }
};

}  // namespace platform

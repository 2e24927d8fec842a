// A fake workspace: the running and installed applications a test sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace platform {

// Answers workspace queries straight from public fields, so a change to a field shows in the next
// call. Lookups by process and for the frontmost application both end in one search of the running
// list, and results are copies that later changes leave alone.
class FakeWorkspace final : public Workspace {
 public:
  std::vector<RunningApplication> running;  // oldest first
  std::optional<int32_t> frontmostPID;      // one of `running`
  std::map<std::string, ApplicationLocation> installed;
  std::optional<std::string> mainBundle;

  std::vector<RunningApplication> runningApplications(
      const std::string& bundleIdentifier) override {
    std::vector<RunningApplication> found;
    // Keeps the order of `running`, so several instances of one bundle come out oldest first, and
    // no match gives an empty list.
    std::ranges::copy_if(running, std::back_inserter(found), [&](const RunningApplication& app) {
      return app.bundleIdentifier == bundleIdentifier;
    });
    return found;
  }
  std::optional<RunningApplication> runningApplication(int32_t pid) override {
    auto it = std::ranges::find(running, pid, &RunningApplication::processIdentifier);
    if (it == running.end()) return std::nullopt;
    return *it;
  }
  std::optional<RunningApplication> frontmostApplication() override {
    // A frontmost process missing from `running` gives nothing, so a test has to set both fields.
    return frontmostPID ? runningApplication(*frontmostPID) : std::nullopt;
  }
  std::optional<ApplicationLocation> applicationLocation(
      const std::string& bundleIdentifier) override {
    auto it = installed.find(bundleIdentifier);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> mainBundleIdentifier() override { return mainBundle; }
};

}  // namespace platform

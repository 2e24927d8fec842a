// The desktop's applications: the running ones, the frontmost one, where an
// application is installed, and this application's own identity.
//
// Linux keeps no such register of desktop applications: EmptyWorkspace
// knows only this application's bundle identifier. FakeWorkspace (testing/)
// serves tables.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/property_list.h"

namespace platform {

struct RunningApplication {
  int32_t processIdentifier = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
};

// Where an installed application lives.
struct ApplicationLocation {
  std::string path;
  // The bundle's information dictionary; nothing when no bundle can be made
  // from the location.
  std::optional<PropertyValue> infoDictionary;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The running applications with `bundleIdentifier`, oldest first.
  virtual std::vector<RunningApplication> runningApplications(
      const std::string& bundleIdentifier) = 0;
  // The running application with process id `pid`, if any.
  virtual std::optional<RunningApplication> runningApplication(int32_t pid) = 0;
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
  // The installed application with `bundleIdentifier`, if any.
  virtual std::optional<ApplicationLocation> applicationLocation(
      const std::string& bundleIdentifier) = 0;
  // This application's own bundle identifier, if it has one.
  virtual std::optional<std::string> mainBundleIdentifier() = 0;
};

class EmptyWorkspace final : public Workspace {
 public:
  explicit EmptyWorkspace(std::optional<std::string> mainBundleIdentifier = std::nullopt)
      : main_(std::move(mainBundleIdentifier)) {}
  std::vector<RunningApplication> runningApplications(const std::string&) override { return {}; }
  std::optional<RunningApplication> runningApplication(int32_t) override { return std::nullopt; }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  std::optional<ApplicationLocation> applicationLocation(const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> mainBundleIdentifier() override { return main_; }

 private:
  std::optional<std::string> main_;
};

}  // namespace platform

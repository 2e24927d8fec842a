// Notifications posted to the other processes of the user. Nothing listens
// for them on Linux: the real notifier writes each name to the log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"

namespace platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Posts `name` on the distributed notification center: no object, no
  // user information, delivered at once.
  virtual void postDistributed(const std::string& name) = 0;
};

class LoggingNotifier final : public Notifier {
 public:
  explicit LoggingNotifier(Logger log) : log_(std::move(log)) {}
  void postDistributed(const std::string& name) override {
    log_.debug("posted distributed notification %{public}@", name);
  }

 private:
  Logger log_;
};

// Records what was posted, for tests.
class RecordingNotifier final : public Notifier {
 public:
  void postDistributed(const std::string& name) override {
    std::lock_guard lock(mu_);
    posted_.push_back(name);
  }
  std::vector<std::string> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> posted_;
};

}  // namespace platform

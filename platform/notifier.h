// Notifications posted to the other processes of the user. Nothing listens
// for them on Linux: the real notifier writes each name to the log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/call_log.h"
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

// Records what was posted, for tests; each name also goes to the call log
// as "post <name>".
class RecordingNotifier final : public Notifier {
 public:
  explicit RecordingNotifier(std::shared_ptr<CallLog> log = std::make_shared<CallLog>())
      : log_(std::move(log)) {}
  void postDistributed(const std::string& name) override {
    {
      std::lock_guard lock(mu_);
      posted_.push_back(name);
    }
    log_->add("post " + name);
  }
  std::vector<std::string> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::vector<std::string> posted_;
};

}  // namespace platform

// A notifier for tests: records what was posted.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.h"
#include "platform/testing/call_log.h"

namespace platform {

// Records what was posted; each name also goes to the call log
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

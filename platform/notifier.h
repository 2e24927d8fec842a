// Notifications posted to the other processes of the user. Nothing listens
// for them on Linux: the real notifier writes each name to the log.
#pragma once

#include <memory>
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

}  // namespace platform

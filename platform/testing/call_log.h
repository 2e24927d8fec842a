// An ordered record of what the fakes were asked to do, shared between them
// so that a test can check the order of calls across services (for example
// notifications posted between two child processes).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace platform {

class CallLog {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace platform

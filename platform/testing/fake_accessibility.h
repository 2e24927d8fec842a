// A fake accessibility interface: trees of elements that tests build, with
// reads that fail on demand, observers that tests fire, and a trust switch.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace platform {

// An element of a fake interface: attributes set by the test, and reads of
// chosen attributes that fail.
class FakeAXNode final : public AXElement {
 public:
  using Attributes = std::map<std::string, AXValue>;

  static std::shared_ptr<FakeAXNode> make(Attributes attributes = {}, AXElementList children = {});

  void set(const std::string& attribute, AXValue value) {
    attributes_[attribute] = std::move(value);
  }
  void erase(const std::string& attribute) { attributes_.erase(attribute); }
  // Reads of `attribute` fail from now on, or succeed again.
  void fail(const std::string& attribute, bool failing = true) {
    failing ? (void)failing_.insert(attribute) : (void)failing_.erase(attribute);
  }
  // Sets "AXChildren".
  void setChildren(AXElementList children) { set("AXChildren", std::move(children)); }

  std::optional<AXValue> read(const std::string& attribute) const;

 private:
  Attributes attributes_;
  std::set<std::string> failing_;
};

class FakeAXObserver final : public AXObserver {
 public:
  FakeAXObserver(int32_t pid, AXObserverCallback callback)
      : pid_(pid), callback_(std::move(callback)) {}

  void addNotification(const AXElementPtr&, const std::string& notification) override {
    notifications_.insert(notification);
  }
  void addToMainLoop() override { onMainLoop_ = true; }
  void removeFromMainLoop() override { onMainLoop_ = false; }

  // Delivers `notification` about `element` as the main loop would: only
  // while the observer is on the main loop and asked for it.
  void fire(const std::string& notification, const AXElementPtr& element);

  int32_t pid() const { return pid_; }
  bool onMainLoop() const { return onMainLoop_; }
  const std::set<std::string>& notifications() const { return notifications_; }

 private:
  int32_t pid_;
  AXObserverCallback callback_;
  std::set<std::string> notifications_;
  bool onMainLoop_ = false;
};

// Element trees per process, a trust switch, and the observers made.
class FakeAccessibility final : public Accessibility {
 public:
  bool trusted = false;
  bool failObserverCreation = false;

  // The application element of `pid`, made on first use.
  std::shared_ptr<FakeAXNode> application(int32_t pid);
  // The newest observer of `pid` that is still alive, or nothing.
  std::shared_ptr<FakeAXObserver> observer(int32_t pid) const;
  int observersCreated() const { return observersCreated_; }

  bool isProcessTrusted() override { return trusted; }
  AXElementPtr applicationElement(int32_t pid) override { return application(pid); }
  std::optional<AXValue> copyAttributeValue(const AXElementPtr& element,
                                            const std::string& attribute) override;
  std::shared_ptr<AXObserver> createObserver(int32_t pid, AXObserverCallback callback) override;

 private:
  std::map<int32_t, std::shared_ptr<FakeAXNode>> applications_;
  std::vector<std::weak_ptr<FakeAXObserver>> observers_;
  int observersCreated_ = 0;
};

}  // namespace platform

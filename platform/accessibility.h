// Reading other applications' user interfaces through the accessibility
// interface: whether this process is trusted, attribute values of elements,
// and observers that report changes on the main loop.
//
//   auto app = ax.applicationElement(pid);
//   if (auto value = ax.copyAttributeValue(app, "AXWindows"))
//     if (auto* windows = std::get_if<platform::AXElementList>(&*value)) ...
//
// Linux has no such interface for other programs: UnavailableAccessibility
// reports no trust, no values and no observers. FakeAccessibility serves
// trees of elements that tests build.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// An element of some application's user interface: an opaque handle, owned
// by the service that made it.
class AXElement {
 public:
  virtual ~AXElement() = default;
};
using AXElementPtr = std::shared_ptr<AXElement>;
using AXElementList = std::vector<AXElementPtr>;

// An attribute value: text, a number, one element or a list of elements.
using AXValue = std::variant<std::string, double, AXElementPtr, AXElementList>;

// Called on the main loop with the element a notification concerns and the
// notification's name.
using AXObserverCallback =
    std::function<void(const AXElementPtr& element, const std::string& notification)>;

// An observer of one process. Releasing it ends its registrations.
class AXObserver {
 public:
  virtual ~AXObserver() = default;
  // Asks for `notification` about `element`. Failures are not reported.
  virtual void addNotification(const AXElementPtr& element, const std::string& notification) = 0;
  // Starts and stops delivering callbacks on the main loop.
  virtual void addToMainLoop() = 0;
  virtual void removeFromMainLoop() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may read other applications' interfaces; never
  // prompts the user.
  virtual bool isProcessTrusted() = 0;
  // The top element of the application with process id `pid`.
  virtual AXElementPtr applicationElement(int32_t pid) = 0;
  // The value of `attribute`, or nothing when the read fails or there is no
  // value.
  virtual std::optional<AXValue> copyAttributeValue(const AXElementPtr& element,
                                                    const std::string& attribute) = 0;
  // An observer of process `pid` that calls `callback`, or nothing when none
  // can be made.
  virtual std::shared_ptr<AXObserver> createObserver(int32_t pid, AXObserverCallback callback) = 0;
};

// Linux: nothing can be read.
class UnavailableAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  AXElementPtr applicationElement(int32_t pid) override;
  std::optional<AXValue> copyAttributeValue(const AXElementPtr&, const std::string&) override {
    return std::nullopt;
  }
  std::shared_ptr<AXObserver> createObserver(int32_t, AXObserverCallback) override {
    return nullptr;
  }
};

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

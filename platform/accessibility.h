// Reading other applications' user interfaces through the accessibility
// interface: whether this process is trusted, attribute values of elements,
// and observers that report changes on the main loop.
//
//   auto app = ax.applicationElement(pid);
//   if (auto value = ax.copyAttributeValue(app, "AXWindows"))
//     if (auto* windows = std::get_if<platform::AXElementList>(&*value)) ...
//
// Linux has no such interface for other programs: UnavailableAccessibility
// reports no trust, no values and no observers. FakeAccessibility
// (testing/fake_accessibility.h) serves trees of elements that tests build.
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

}  // namespace platform

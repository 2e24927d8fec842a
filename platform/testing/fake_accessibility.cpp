/*
 * Answers accessibility reads from element trees held in memory, and passes on notifications that
 * are fired by hand. Children are stored as an ordinary attribute, so reading them, or making that
 * read fail, takes the same path as any other value. Observers are remembered only by weak
 * reference, so whoever asked for one decides how long it lives.
 */
#include "platform/testing/fake_accessibility.h"

namespace platform {

std::shared_ptr<FakeAXNode> FakeAXNode::make(Attributes attributes, AXElementList children) {
  auto node = std::make_shared<FakeAXNode>();
  node->attributes_ = std::move(attributes);
  // An empty list sets nothing, so unless `attributes` has "AXChildren" itself, reading it gives
  // no value rather than an empty list.
  if (!children.empty()) node->setChildren(std::move(children));
  return node;
}

std::optional<AXValue> FakeAXNode::read(const std::string& attribute) const {
  // Checked before the lookup: the stored value stays, and reads return it once the failure is
  // lifted.
  if (failing_.contains(attribute)) return std::nullopt;
  auto it = attributes_.find(attribute);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void FakeAXObserver::fire(const std::string& notification, const AXElementPtr& element) {
  if (onMainLoop_ && notifications_.contains(notification)) callback_(element, notification);
}

std::shared_ptr<FakeAXNode> FakeAccessibility::application(int32_t pid) {
  auto& node = applications_[pid];
  if (!node) node = FakeAXNode::make();
  return node;
}

std::shared_ptr<FakeAXObserver> FakeAccessibility::observer(int32_t pid) const {
  for (auto it = observers_.rbegin(); it != observers_.rend(); ++it) {
    auto observer = it->lock();
    if (observer && observer->pid() == pid) return observer;
  }
  return nullptr;
}

std::optional<AXValue> FakeAccessibility::copyAttributeValue(const AXElementPtr& element,
                                                             const std::string& attribute) {
  // A null element, or one of another type, reads as having no value.
  const auto* node = dynamic_cast<const FakeAXNode*>(element.get());
  return node ? node->read(attribute) : std::nullopt;
}

std::shared_ptr<AXObserver> FakeAccessibility::createObserver(int32_t pid,
                                                              AXObserverCallback callback) {
  if (failObserverCreation) return nullptr;
  auto observer = std::make_shared<FakeAXObserver>(pid, std::move(callback));
  observers_.push_back(observer);
  ++observersCreated_;
  return observer;
}

}  // namespace platform

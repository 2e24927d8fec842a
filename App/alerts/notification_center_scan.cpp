// Notification Center: the observer of its process, the walk of its windows
// for banners and alerts, and the bookkeeping that announces each once.
#include "App/alerts/alert_text.h"
#include "App/alerts/spoken_alerts_monitor.h"
#include "base/strings.h"

namespace quorrel {
namespace {

// The window is level 0, so a banner seven levels below it is found and one eight levels below is
// not.
constexpr int kMaxBannerDepth = 7;
// Applies to the children of each element walked, in the search for banners and in the reading of
// texts, dialogs included.
constexpr size_t kMaxChildren = 30;
// Counted anew from the banner, however deep in the window it was found.
constexpr int kBannerTextDepth = 3;
// Age at which the key of a missing banner is forgotten: back after 1.75 s it stays silent, back
// after 2.1 s it is announced again.
constexpr double kBannerGraceSeconds = 2.0;

platform::AXElementList firstChildren(platform::AXElementList children) {
  if (children.size() > kMaxChildren) children.resize(kMaxChildren);
  return children;
}

}  // namespace

// Can be called again and again: it does nothing while the same process is observed, detaches when
// Notification Center is gone, and attaches anew when it has another process id.
void SpokenAlertsMonitor::attachNotificationCenterObserverIfNeeded() {
  mainThread_.check();
  const std::vector<platform::RunningApplication> apps =
      services_.workspace.runningApplications(kNotificationCenterBundleID);
  if (apps.empty()) {
    if (ncObserver_) detachNCObserver();
    return;
  }
  const int32_t pid = apps.front().processIdentifier;
  if (pid == ncObservedPID_ && ncObserver_) return;
  // Also clears the process id and the baseline mark, so that if no observer can be made below,
  // scans stop until one can.
  detachNCObserver();
  // The callback keeps a bare pointer to the monitor, so the observer has to leave the main loop
  // before the monitor is destroyed.
  std::shared_ptr<platform::AXObserver> observer = services_.accessibility.createObserver(
      pid, [this](const platform::AXElementPtr& element, const std::string& notification) {
        axObserverCallback(element, notification);
      });
  // Nothing has been stored yet, so the next call simply tries again.
  if (!observer) return;
  const platform::AXElementPtr application = services_.accessibility.applicationElement(pid);
  for (const char* notification : {"AXLayoutChanged", "AXCreated", "AXWindowCreated"}) {
    observer->addNotification(application, notification);
  }
  observer->addToMainLoop();
  // Both members must be set before the scan, which returns at once without a process id. The
  // baseline records the banners already on screen without announcing them.
  ncObserver_ = std::move(observer);
  ncObservedPID_ = pid;
  scanNotificationCenter(true);
  ncBaselineRecorded_ = true;
}

// Keeps activeNCKeys_; the baseline scan of the next attachment prunes what has grown old in it.
void SpokenAlertsMonitor::detachNCObserver() {
  mainThread_.check();
  if (ncObserver_) ncObserver_->removeFromMainLoop();
  ncObserver_ = nullptr;
  ncObservedPID_ = 0;
  ncBaselineRecorded_ = false;
}

// Every notification is handled alike: the element it concerns may be a new
// banner, and the whole of Notification Center is scanned again.
void SpokenAlertsMonitor::axObserverCallback(const platform::AXElementPtr& element,
                                             const std::string&) {
  mainThread_.check();
  const VoicePass voicePass(*this);
  if (!ncBaselineRecorded_) {
    scanNotificationCenter(true);
    ncBaselineRecorded_ = true;
    return;
  }
  // The reported element is handled first and its key stored, so the full scan after it finds the
  // same banner known and does not announce it twice.
  if (std::optional<DetectedNCItem> item = extractNotificationItemIfBannerOrAlert(element)) {
    processDetectedNCItems({std::move(*item)}, false);
  }
  scanNotificationCenter(false);
}

void SpokenAlertsMonitor::scanNotificationCenter(bool isBaseline) {
  mainThread_.check();
  // The id is 0 while no observer is attached.
  if (ncObservedPID_ <= 0) return;
  const std::optional<platform::AXElementList> windows =
      elementsAttr(services_.accessibility.applicationElement(ncObservedPID_), "AXWindows");
  // Unreadable windows count as empty ones: known banners age and are forgotten after the grace,
  // but a short failure does not make them new.
  if (!windows) {
    pruneDisappearedKeys(activeNCKeys_, {}, kBannerGraceSeconds);
    return;
  }
  std::vector<DetectedNCItem> items;
  for (const platform::AXElementPtr& window : *windows) {
    const std::optional<std::string> title = stringAttr(window, "AXTitle");
    const std::optional<std::string> subrole = stringAttr(window, "AXSubrole");
    // One of the two marks is enough. A missing title or subrole compares unequal to the text, so
    // a window with neither is skipped.
    if (title != "Notification Center" && subrole != "AXSystemDialog") continue;
    for (DetectedNCItem& item : findNotificationItems(window, 0)) items.push_back(std::move(item));
  }
  processDetectedNCItems(items, isBaseline);
}

// Walks depth first and stops at a banner or alert, which is taken as a whole: nothing inside it
// is searched for further items.
std::vector<DetectedNCItem> SpokenAlertsMonitor::findNotificationItems(
    const platform::AXElementPtr& element, int depth) {
  if (depth > kMaxBannerDepth) return {};
  if (std::optional<DetectedNCItem> item = extractNotificationItemIfBannerOrAlert(element))
    return {std::move(*item)};
  std::vector<DetectedNCItem> items;
  for (const platform::AXElementPtr& child : firstChildren(childrenAttr(element))) {
    for (DetectedNCItem& item : findNotificationItems(child, depth + 1))
      items.push_back(std::move(item));
  }
  return items;
}

// Builds the key from subrole, texts and description, and takes the sender from the description.
// "Mail, New message, Hello" with the first text "New message" gives the sender "Mail".
std::optional<DetectedNCItem> SpokenAlertsMonitor::extractNotificationItemIfBannerOrAlert(
    const platform::AXElementPtr& element) {
  const std::optional<std::string> subrole = stringAttr(element, "AXSubrole");
  if (subrole != "AXNotificationCenterBanner" && subrole != "AXNotificationCenterAlert")
    return std::nullopt;
  const std::optional<std::string> description = stringAttr(element, "AXDescription");
  const std::vector<std::string> texts = collectStaticTexts(element, 0, kBannerTextDepth);
  // The description stands in for the missing texts and is spoken without a sender. With neither
  // there is nothing to announce.
  if (texts.empty()) {
    if (!description) return std::nullopt;
    return DetectedNCItem{
        "nc|" + *subrole + "|" + *description + "|" + *description, std::nullopt, {*description}};
  }
  std::optional<std::string> appName;
  if (description) {
    // Without ", " in it, find returns npos and substr takes the whole description.
    const std::string sender = description->substr(0, description->find(", "));
    // A description that begins with the first text, as "Mail, Hello" does over "Mail" and
    // "Hello", may just repeat the texts, so it names no sender.
    if (!sender.empty() && sender != texts.front()) appName = sender;
  }
  return DetectedNCItem{
      "nc|" + *subrole + "|" + base::joined(texts, "|") + "|" + description.value_or(""),
      std::move(appName), texts};
}

// Gathers texts in tree order, for banners and dialogs alike; the caller passes depth 0 and its
// own limit.
std::vector<std::string> SpokenAlertsMonitor::collectStaticTexts(
    const platform::AXElementPtr& element, int depth, int limit) {
  if (depth > limit) return {};
  const std::optional<std::string> role = stringAttr(element, "AXRole");
  // A static text ends the walk: its value is used, or its title if the value is missing or blank,
  // but its children are not read.
  if (role == "AXStaticText") {
    std::optional<std::string> text = stringAttr(element, "AXValue");
    if (!text) text = stringAttr(element, "AXTitle");
    if (!text) return {};
    return {std::move(*text)};
  }
  // Leaves out the button and everything inside it, so that "OK" or "Accept" is not read out as
  // part of the message.
  if (role == "AXButton") return {};
  std::vector<std::string> texts;
  for (const platform::AXElementPtr& child : firstChildren(childrenAttr(element))) {
    for (std::string& text : collectStaticTexts(child, depth + 1, limit))
      texts.push_back(std::move(text));
  }
  return texts;
}

// Gives nothing when the read fails, when the value is no string and when the text is blank, so
// callers treat these alike.
std::optional<std::string> SpokenAlertsMonitor::stringAttr(const platform::AXElementPtr& element,
                                                           const std::string& attribute) {
  const std::optional<platform::AXValue> value =
      services_.accessibility.copyAttributeValue(element, attribute);
  const std::string* text = value ? std::get_if<std::string>(&*value) : nullptr;
  return text ? alert_text::nonBlank(*text) : std::nullopt;
}

platform::AXElementList SpokenAlertsMonitor::childrenAttr(const platform::AXElementPtr& element) {
  return elementsAttr(element, "AXChildren").value_or(platform::AXElementList{});
}

std::optional<platform::AXElementList> SpokenAlertsMonitor::elementsAttr(
    const platform::AXElementPtr& element, const std::string& attribute) {
  // Not const, so that the list can be moved out of it below.
  std::optional<platform::AXValue> value =
      services_.accessibility.copyAttributeValue(element, attribute);
  auto* elements = value ? std::get_if<platform::AXElementList>(&*value) : nullptr;
  if (elements == nullptr) return std::nullopt;
  return std::move(*elements);
}

// Announcing may run the main loop, and with it a nested scan that changes
// activeNCKeys: nothing here holds into the map across an announcement.
void SpokenAlertsMonitor::processDetectedNCItems(const std::vector<DetectedNCItem>& items,
                                                 bool isBaseline) {
  const platform::MonoTime batchTime = services_.clock.now();
  std::set<std::string> presentKeys;
  const bool alertsEnabled = services_.settings.isTalkingAlertsEnabled();
  for (const DetectedNCItem& item : items) {
    presentKeys.insert(item.key);
    // Asked before the key is stored, and stored before announcing: a nested scan then finds this
    // banner known and leaves it to this call.
    const bool isNew = !activeNCKeys_.contains(item.key);
    activeNCKeys_[item.key] = batchTime;
    if (!isBaseline && alertsEnabled && isNew) {
      const int32_t pid = ncObservedPID_;
      announce({pid}, item.appName, item.textParts, false);
    }
  }
  // Keys a nested scan has just stored are not in presentKeys, but their recent time carries them
  // through.
  pruneDisappearedKeys(activeNCKeys_, presentKeys, kBannerGraceSeconds);
}

// Drops a key when it is absent and its last sighting is at least graceSeconds old. Keys that are
// present stay whatever their age.
void SpokenAlertsMonitor::pruneDisappearedKeys(KeyTimes& keys,
                                               const std::set<std::string>& presentKeys,
                                               double graceSeconds) {
  const platform::MonoTime now = services_.clock.now();
  std::erase_if(keys, [&](const auto& entry) {
    return !presentKeys.contains(entry.first) &&
           !(now - entry.second < platform::seconds(graceSeconds));
  });
}

}  // namespace quorrel

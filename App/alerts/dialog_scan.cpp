// Modal dialogs: the applications whose windows are read, which windows
// count as dialogs, and the bookkeeping that announces each once.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "App/alerts/alert_text.h"
#include "App/alerts/spoken_alerts_monitor.h"
#include "base/strings.h"

namespace quorrel {
namespace {

// Limits windows, not candidates: the sheets of these eight windows are added on top and do not
// count against it.
constexpr size_t kMaxWindowsPerTarget = 8;
// Counted from the candidate, which is level 0: a text five levels below it is read, one six
// levels below is not.
constexpr int kDialogTextDepth = 5;
constexpr size_t kMaxDialogTexts = 8;  // more make a window no dialog, unless it is an alert
// Age at which the key of a missing dialog is forgotten. One that drops out of the scans for 1.4 s
// and returns is still known and stays silent; after 1.5 s it is announced again.
constexpr double kDialogGraceSeconds = 1.5;

// Processes and applications whose raised windows are the system's own.
constexpr std::array<std::string_view, 10> kExcludedOwnerNames = {
    "NotificationCenter", "Notification Center", "Dock",           "WindowServer", "Window Server",
    "ControlCenter",      "Control Center",      "SystemUIServer", "Spotlight",    "loginwindow",
};
constexpr std::array<std::string_view, 7> kExcludedBundleIDs = {
    "com.apple.notificationcenterui", "com.apple.dock",           "com.apple.WindowServer",
    "com.apple.controlcenter",        "com.apple.systemuiserver", "com.apple.Spotlight",
    "com.apple.loginwindow",
};

template <size_t N>
bool isListed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The whole description has to match, in any ASCII case: "ALERT" passes, "Alert: disk full" does
// not.
bool isAlertDescription(std::string_view description) {
  return base::equals_ignoring_ascii_case(description, "alert");
}

// An application whose windows a dialog scan reads.
struct ScanTarget {
  int32_t pid;
  std::optional<std::string> name;
};

}  // namespace

// Gives each dialog a key made of process, subrole and texts, and announces it on the scan that
// first meets the key. A baseline stores keys silently, and so does a scan while alerts are off,
// so a dialog first seen then stays silent for as long as it remains open.
void SpokenAlertsMonitor::scanFrontmostDialogs(bool isBaseline) {
  mainThread_.check();
  std::set<int32_t> seen;
  std::vector<ScanTarget> targets;
  if (std::optional<platform::RunningApplication> front =
          services_.workspace.frontmostApplication()) {
    // Notification Center is left out because scanNotificationCenter reads its windows under
    // different rules; a dialog key for the same window would announce it twice.
    if (front->bundleIdentifier != kNotificationCenterBundleID &&
        front->bundleIdentifier != services_.workspace.mainBundleIdentifier() &&
        front->processIdentifier > 0) {
      seen.insert(front->processIdentifier);
      targets.push_back({front->processIdentifier, front->localizedName});
    }
  }
  // The front application may own raised windows as well. The failed insert keeps it from being
  // read twice, and its dialogs come before those of the other owners.
  for (int32_t pid : elevatedAlertCandidatePIDs()) {
    if (!seen.insert(pid).second) continue;
    const std::optional<platform::RunningApplication> app =
        services_.workspace.runningApplication(pid);
    targets.push_back({pid, app ? app->localizedName : std::nullopt});
  }
  // With nothing to read, the known keys must still age, or a dialog closed in the meantime would
  // count as known when it comes back.
  if (targets.empty()) {
    pruneDisappearedKeys(activeDialogKeys_, {}, kDialogGraceSeconds);
    return;
  }

  const platform::MonoTime scanTime = services_.clock.now();
  std::set<std::string> presentKeys;
  const bool alertsEnabled = services_.settings.isTalkingAlertsEnabled();
  for (const ScanTarget& target : targets) {
    for (const platform::AXElementPtr& candidate : dialogCandidates(target.pid)) {
      const std::string role = stringAttr(candidate, "AXRole").value_or("");
      const std::string subrole = stringAttr(candidate, "AXSubrole").value_or("");
      const bool describedAsAlert =
          isAlertDescription(stringAttr(candidate, "AXDescription").value_or(""));
      // One of the four marks is enough. Sheets are told by their role, dialogs by their subrole,
      // and a plain window passes if it is described as an alert.
      if (role != "AXSheet" && subrole != "AXDialog" && subrole != "AXSystemDialog" &&
          !describedAsAlert)
        continue;
      const std::vector<std::string> texts = collectStaticTexts(candidate, 0, kDialogTextDepth);
      // Without texts there is nothing to speak or to tell the dialog by. Nine texts rule out a
      // dialog, but not one described as an alert.
      if (texts.empty() || (!describedAsAlert && texts.size() > kMaxDialogTexts)) continue;
      // A sheet without a subrole in process 700 gives "dlg|700||Unsaved changes". Since the texts
      // are part of the key, a dialog that changes its wording counts as a new one.
      const std::string key = "dlg|" + std::to_string(target.pid) + "|" + subrole + "|" +
                              base::joined(texts, "|");
      presentKeys.insert(key);
      // Has to be asked before the next line stores the key. Storing comes before announcing, so a
      // second dialog with the same key, in this scan or in one run meanwhile, is found known.
      const bool isNew = !activeDialogKeys_.contains(key);
      activeDialogKeys_[key] = scanTime;
      if (isBaseline || !isNew || !alertsEnabled) continue;
      announce({target.pid}, target.name, texts, true);
    }
  }
  pruneDisappearedKeys(activeDialogKeys_, presentKeys, kDialogGraceSeconds);
}

// The first windows of the application with all their sheets; failing
// those, its focused window.
platform::AXElementList SpokenAlertsMonitor::dialogCandidates(int32_t pid) {
  const platform::AXElementPtr application = services_.accessibility.applicationElement(pid);
  platform::AXElementList candidates;
  if (std::optional<platform::AXElementList> windows = elementsAttr(application, "AXWindows")) {
    // Cut before the sheets are gathered, so the sheets of a ninth window are not read either.
    if (windows->size() > kMaxWindowsPerTarget) windows->resize(kMaxWindowsPerTarget);
    for (const platform::AXElementPtr& window : *windows) {
      candidates.push_back(window);
      if (std::optional<platform::AXElementList> sheets = elementsAttr(window, "AXSheets")) {
        candidates.insert(candidates.end(), sheets->begin(), sheets->end());
      }
    }
  }
  // Reached both when the list of windows is empty and when it cannot be read.
  if (candidates.empty()) {
    const std::optional<platform::AXValue> focused =
        services_.accessibility.copyAttributeValue(application, "AXFocusedWindow");
    const platform::AXElementPtr* window =
        focused ? std::get_if<platform::AXElementPtr>(&*focused) : nullptr;
    // A focused window value of another type, or a null element, adds nothing, and the result
    // stays empty.
    if (window != nullptr && *window != nullptr) candidates.push_back(*window);
  }
  return candidates;
}

// Lists the owners of on-screen windows above layer 0, each once, in the order the window list
// first names them. An unreadable window list gives no owners.
std::vector<int32_t> SpokenAlertsMonitor::elevatedAlertCandidatePIDs() {
  mainThread_.check();
  const std::optional<std::vector<platform::WindowInfo>> windows =
      services_.windowList.onScreenWindows();
  if (!windows) return {};
  const int32_t ownPID = ::getpid();
  const std::optional<std::string> ownBundleID = services_.workspace.mainBundleIdentifier();
  std::vector<int32_t> accepted;
  for (const platform::WindowInfo& window : *windows) {
    if (!window.layer || *window.layer <= 0) continue;
    if (!window.ownerPID || *window.ownerPID <= 0 || *window.ownerPID == ownPID) continue;
    const int32_t pid = *window.ownerPID;
    if (std::ranges::find(accepted, pid) != accepted.end()) continue;
    // A window without an owner name is compared as "", which is not listed, so its owner goes on
    // to the next tests.
    if (isListed(kExcludedOwnerNames, window.ownerName.value_or(""))) continue;
    // A process the workspace does not know is judged by its window's owner name alone and
    // accepted if that passed.
    if (std::optional<platform::RunningApplication> app =
            services_.workspace.runningApplication(pid)) {
      // The identifier is tested for presence first: a missing one must not be dereferenced, nor
      // count as equal to a missing identifier of this application.
      if (app->bundleIdentifier && (app->bundleIdentifier == ownBundleID ||
                                    isListed(kExcludedBundleIDs, *app->bundleIdentifier))) {
        continue;
      }
      // The two names can differ: a window owned by "Helper" is still left out if its application
      // is called "Dock".
      if (app->localizedName && isListed(kExcludedOwnerNames, *app->localizedName)) continue;
    }
    accepted.push_back(pid);
  }
  return accepted;
}

}  // namespace quorrel

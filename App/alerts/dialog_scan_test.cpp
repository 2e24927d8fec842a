/*
 * Drives a monitor over fake accessibility trees and checks the sentences it ends up speaking.
 * Most tests start the monitor with some windows, which become its silent baseline, then replace
 * the editor's windows and let ticks pass, so that whatever was added counts as new. A dialog is
 * spoken 0.15 s after the scan that finds it, which is why the tests usually run one tick more
 * than the scan needs. The last test asks for the owners of raised windows directly, without
 * starting the monitor.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "App/alerts/testing/monitor_support.h"
#include "platform/testing/fake_accessibility.h"

namespace quorrel {
namespace {

using platform::AXElementList;
using platform::AXElementPtr;
using testing::MonitorHarness;
using Strings = std::vector<std::string>;
namespace ax = testing::ax;

constexpr int32_t kEditor = 700;

// A standard window is no dialog itself, so whatever is announced from it comes from its sheets.
// Without sheets the attribute is left unset, and reading it fails instead of giving an empty
// list.
AXElementPtr window(AXElementList sheets = {}) {
  auto w = ax::fake(ax::node({{"AXRole", "AXWindow"}, {"AXSubrole", "AXStandardWindow"}},
                             ax::texts({"Document"})));
  if (!sheets.empty()) w->set("AXSheets", std::move(sheets));
  return w;
}
// Attributes passed in replace the default ones, so a sheet has its role but no dialog subrole,
// and a test sees which mark made the window count.
AXElementPtr dialog(const Strings& texts,
                    platform::FakeAXNode::Attributes attributes = {{"AXSubrole", "AXDialog"}}) {
  return ax::node(std::move(attributes), ax::texts(texts));
}
AXElementPtr sheet(const Strings& texts) { return dialog(texts, {{"AXRole", "AXSheet"}}); }

// A monitor while the frontmost application is the editor; an untrusted
// one watches a notification database instead.
struct WatchedDialogs : MonitorHarness {
  std::shared_ptr<platform::FakeAXNode> editor;
  std::optional<testing::NotificationDatabaseFile> db;
  // Declared last and so destroyed first, while the database file and the harness it was started
  // from still exist.
  std::unique_ptr<SpokenAlertsMonitor> monitor;

  // Everything is set up before startedMonitor, because monitoring begins with a baseline: windows
  // passed here are recorded silently, while those given to show() afterwards are news.
  explicit WatchedDialogs(AXElementList windows = {}, bool trusted = true) {
    accessibility.trusted = trusted;
    if (!trusted) databasePath = db.emplace(dir.file("db")).path();
    workspace.running.push_back({kEditor, "com.example.editor", "Editor"});
    workspace.frontmostPID = kEditor;
    // Puts the application's name into the spoken phrase, which lets the tests tell whose dialog
    // was announced.
    settings.settings.phraseMode = TalkingAlertsPhraseMode::appName();
    settings.settings.startDelaySeconds = 0;  // speaks 0.15 s after the scan
    editor = accessibility.application(kEditor);
    show(std::move(windows));
    monitor = startedMonitor();
  }
  // Replaces the whole list: a window that is not passed again counts as closed from the next scan
  // on.
  void show(AXElementList windows) { editor->set("AXWindows", std::move(windows)); }
};

TEST(DialogScan, DialogIsAnnouncedOnceWhileOpenAndAgainAfterOneAndAHalfSecondsAway) {
  // Open before the monitor starts and kept open throughout, so it must stay silent while other
  // dialogs come and go.
  const AXElementPtr unsaved = sheet({"Unsaved changes"});
  WatchedDialogs d({window({unsaved})});
  d.ticks(3);
  EXPECT_TRUE(d.spoken().empty());

  const AXElementPtr confirm = dialog({"Delete file?", "This cannot be undone"});
  d.show({window({unsaved}), confirm});
  d.ticks(1);
  // The tick has found the dialog, but its 0.15 s have not passed; the next advance completes
  // them.
  EXPECT_TRUE(d.spoken().empty());  // waits for the dialog delay
  d.advance(0.15);
  EXPECT_EQ(d.spoken(), Strings{"Alert from Editor! Delete file? This cannot be undone."});
  d.advance(1.0);
  // At once, after 0.15 s, 0.4 s and 1.0 s, and before speaking.
  EXPECT_EQ(d.notifier.posted().size(), 5u);
  // The announcement also cancels something for the process that owns the dialog, here the editor.
  EXPECT_EQ(d.cancelCalls.front(), std::make_pair(kEditor, 0));

  d.ticks(24);  // past the repeat window
  EXPECT_EQ(d.spoken().size(), 1u);
  // Brackets the grace of 1.5 s with ticks of about 0.35 s. After four ticks away the key is 1.4 s
  // old and kept, so the count stays at 1; after five it is 1.75 s old and dropped, so the dialog
  // is announced a second time.
  for (const auto& [awayTicks, spoken] : {std::pair{4, 1u}, std::pair{5, 2u}}) {
    d.show({window({unsaved})});
    d.ticks(awayTicks);
    d.show({window({unsaved}), confirm});
    // The first tick finds the dialog again, the second outlasts the delay before speech. The
    // scans also renew the key's time, so the second round measures its absence from here.
    d.ticks(2);
    EXPECT_EQ(d.spoken().size(), spoken) << "away for " << awayTicks << " ticks";
  }
}

TEST(DialogScan, WhichWindowsCountAsDialogsAndWhatIsRead) {
  // Puts the given window behind n standard ones: windows(7, save) makes it the eighth, the last
  // that is read, and windows(8, save) the ninth.
  const auto windows = [](int n, AXElementPtr last) {
    AXElementList out;
    for (int i = 0; i < n; ++i) out.push_back(window());
    out.push_back(std::move(last));
    return out;
  };
  const AXElementPtr save = dialog({"Save?"});
  Strings nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("Line " + std::to_string(i));
  // The nine lines without the last, to sit exactly on the limit of eight texts.
  const Strings eight(nine.begin(), nine.end() - 1);
  // Adds a full stop to each line, as speech does for texts without an end mark; "Save?" keeps its
  // own mark, so those cases spell out the sentence.
  const auto body = [](const Strings& lines) {
    std::string out = "Alert from Editor!";
    for (const std::string& l : lines) out += " " + l + ".";
    return out;
  };
  // The windows have three states: a filled list, an empty one, and none at all for a read that
  // fails. The last two must both fall back to the focused window.
  struct Case {
    const char* what;
    std::optional<AXElementList> windows;  // nothing: the read fails
    std::optional<platform::AXValue> focused;
    Strings spoken;
  };
  // Limits are tested from both sides. "Five" sits inside four groups, five levels below the
  // dialog, and is read; "Six" sits inside five groups and is not. Of the two dialogs with one
  // key, the second finds the key the first has just stored in the same scan.
  const Case cases[] = {
      {"a sheet",
       AXElementList{window({sheet({"Replace?"})})},
       {},
       {"Alert from Editor! Replace?"}},
      {"a dialog", AXElementList{save}, {}, {"Alert from Editor! Save?"}},
      {"a system dialog",
       AXElementList{dialog({"Allow access"}, {{"AXSubrole", "AXSystemDialog"}})},
       {},
       {"Alert from Editor! Allow access."}},
      {"a window described as an alert",
       AXElementList{dialog({"Oops"}, {{"AXRole", "AXWindow"}, {"AXDescription", "ALERT"}})},
       {},
       {"Alert from Editor! Oops."}},
      {"a standard window", AXElementList{window()}, {}, {}},
      {"a dialog with buttons only",
       AXElementList{ax::node({{"AXSubrole", "AXDialog"}}, {ax::button("OK")})},
       {},
       {}},
      {"a dialog of eight texts", AXElementList{dialog(eight)}, {}, {body(eight)}},
      {"a dialog of nine texts", AXElementList{dialog(nine)}, {}, {}},
      {"an alert of nine texts",
       AXElementList{dialog(nine, {{"AXSubrole", "AXDialog"}, {"AXDescription", "Alert"}})},
       {},
       {body(nine)}},
      {"texts five levels down",
       AXElementList{ax::node(
           {{"AXSubrole", "AXDialog"}},
           {ax::group({ax::group({ax::group({ax::group({ax::text("Five")})})})}),
            ax::group({ax::group({ax::group({ax::group({ax::group({ax::text("Six")})})})})})})},
       {},
       {"Alert from Editor! Five."}},
      {"the eighth window", windows(7, save), {}, {"Alert from Editor! Save?"}},
      {"the ninth window", windows(8, save), {}, {}},
      {"a sheet of the eighth window",
       windows(7, window({sheet({"Discard?"}), sheet({"Really?"})})),
       {},
       {"Alert from Editor! Discard?", "Alert from Editor! Really?"}},
      {"two dialogs with one key",
       AXElementList{save, dialog({"Save?"})},
       {},
       {"Alert from Editor! Save?"}},
      {"no windows, a focused dialog",
       AXElementList{},
       AXElementPtr(save),
       {"Alert from Editor! Save?"}},
      {"unreadable windows, a focused dialog",
       std::nullopt,
       AXElementPtr(save),
       {"Alert from Editor! Save?"}},
      {"a focused window that is no element", AXElementList{}, platform::AXValue("Save?"), {}},
  };
  for (const Case& c : cases) {
    // A new monitor for each case, started without windows, so that no key is left over from an
    // earlier case and the case's windows are not part of the baseline.
    WatchedDialogs d;
    if (c.windows) {
      d.show(*c.windows);
    } else {
      // Makes the read itself fail, which differs from the empty list the constructor has set.
      d.editor->fail("AXWindows");
    }
    if (c.focused) d.editor->set("AXFocusedWindow", *c.focused);
    d.ticks(2);
    EXPECT_EQ(d.spoken(), c.spoken) << c.what;
  }
}

// The texts are part of the key, so each step of a countdown is a new dialog. It need not wait for
// the old key to expire, nor does a new text cancel the sentence for the one before.
TEST(DialogScan, DialogWhoseTextChangesIsAnnouncedForEachText) {
  WatchedDialogs d;
  for (const char* left : {"3 seconds", "2 seconds", "1 second"}) {
    d.show({dialog({"Restarting in", left})});
    d.ticks(1);
  }
  // Gives the last text its 0.15 s; the earlier ones were spoken during the ticks that followed
  // them.
  d.ticks(1);
  EXPECT_EQ(d.spoken(), (Strings{"Alert from Editor! Restarting in. 3 seconds.",
                                 "Alert from Editor! Restarting in. 2 seconds.",
                                 "Alert from Editor! Restarting in. 1 second."}));
}

// The key is stored before the setting is looked at. When alerts come back on, the dialog is still
// open and already known, so it is not announced late.
TEST(DialogScan, DialogsSeenWhileAlertsAreOffAreNeverAnnounced) {
  WatchedDialogs d;
  d.settings.settings.speakAnnouncementsEnabled = false;
  d.show({dialog({"Quiet"})});
  d.ticks(2);
  d.settings.settings.speakAnnouncementsEnabled = true;
  d.ticks(2);
  EXPECT_TRUE(d.spoken().empty());
}

// While untrusted, the monitor does not read the dialog. The first scan after the grant has to
// treat what is open as old, or the user would hear every dialog that was there before.
TEST(DialogScan, TrustGrantedLaterStartsWithABaseline) {
  WatchedDialogs d({dialog({"Open before trust"})}, /*trusted=*/false);
  d.ticks(2);
  d.accessibility.trusted = true;
  d.ticks(2);
  // The first dialog is shown again next to the new one, so its silence comes from the known key
  // and not from its absence.
  d.show({dialog({"Open before trust"}), dialog({"Opened after"})});
  d.ticks(2);
  EXPECT_EQ(d.spoken(), Strings{"Alert from Editor! Opened after."});
}

// The editor and the popup both have a dialog in each case; what varies is who is in front and
// whether the popup owns a raised window. The spoken sentences therefore show which of the two
// processes were read.
TEST(DialogScan, TargetsAreTheFrontmostApplicationAndOwnersOfRaisedWindows) {
  constexpr int32_t kPopup = 800;
  struct Case {
    const char* what;
    platform::RunningApplication front;
    bool popupRaised;
    Strings spoken;
  };
  const Case cases[] = {
      {"an application in front",
       {kEditor, "com.example.editor", "Editor"},
       false,
       {"Alert from Editor! Save?"}},
      {"Notification Center in front",
       {kEditor, "com.apple.notificationcenterui", "Editor"},
       false,
       {}},
      {"this application in front", {kEditor, "com.tanwhisk.quorrel", "Editor"}, false, {}},
      {"an application without a process id in front",
       {0, "com.example.editor", "Editor"},
       false,
       {}},
      {"an unnamed application in front",
       {kEditor, "com.example.editor", std::nullopt},
       false,
       {"Alert from Mac! Save?"}},
      {"a raised window's owner",
       {kEditor, "com.tanwhisk.quorrel", "Editor"},
       true,
       {"Alert from Popup! Allow?"}},
      {"both",
       {kEditor, "com.example.editor", "Editor"},
       true,
       {"Alert from Editor! Save?", "Alert from Popup! Allow?"}},
  };
  for (const Case& c : cases) {
    WatchedDialogs d;
    // Replaces the editor the constructor registered, after the baseline was taken without
    // windows, so both dialogs are new to the next scan.
    d.workspace.running = {c.front, {kPopup, "com.example.popup", "Popup"}};
    d.show({dialog({"Save?"})});
    // Present even when the popup is not raised: its dialog must then stay unread, because nothing
    // names its process as a target.
    d.accessibility.application(kPopup)->set("AXWindows", AXElementList{dialog({"Allow?"})});
    if (c.popupRaised)
      d.windowList.windows = {{{.layer = 8, .ownerPID = kPopup, .ownerName = "Popup"}}};
    d.ticks(2);
    EXPECT_EQ(d.spoken(), c.spoken) << c.what;
  }
}

TEST(DialogScan, RaisedWindowCandidatesLeaveOutTheSystemsOwnAndThisProcess) {
  MonitorHarness h;
  using platform::WindowInfo;
  // The first six rows each break one condition on layer or owner: layer 0, below 0 or missing,
  // and an owner that is missing, zero or this process. The last two share owner 20, which must be
  // listed once.
  std::vector<WindowInfo> windows = {
      {.layer = 0, .ownerPID = 11, .ownerName = "Plain"},
      {.layer = -1, .ownerPID = 12, .ownerName = "Below"},
      {.layer = std::nullopt, .ownerPID = 13, .ownerName = "No layer"},
      {.layer = 3, .ownerPID = std::nullopt, .ownerName = "No owner"},
      {.layer = 3, .ownerPID = 0, .ownerName = "Zero"},
      {.layer = 3, .ownerPID = ::getpid(), .ownerName = "Me"},
      {.layer = 3, .ownerPID = 20, .ownerName = "Popup"},
      {.layer = 5, .ownerPID = 20, .ownerName = "Popup"},
  };
  // Owners 30 to 39 are not registered as running, so the window's owner name alone has to rule
  // them out.
  int32_t pid = 30;
  for (const char* name :
       {"NotificationCenter", "Notification Center", "Dock", "WindowServer", "Window Server",
        "ControlCenter", "Control Center", "SystemUIServer", "Spotlight", "loginwindow"}) {
    windows.push_back({.layer = 25, .ownerPID = pid++, .ownerName = name});
  }
  // Owners 40 to 47 carry a harmless name in both places, so the bundle identifier alone has to
  // rule them out. The last one is this application's own.
  pid = 40;
  for (const char* bundle :
       {"com.apple.notificationcenterui", "com.apple.dock", "com.apple.WindowServer",
        "com.apple.controlcenter", "com.apple.systemuiserver", "com.apple.Spotlight",
        "com.apple.loginwindow", "com.tanwhisk.quorrel"}) {
    h.workspace.running.push_back({pid, bundle, "Some Name"});
    windows.push_back({.layer = 25, .ownerPID = pid++, .ownerName = "Some Name"});
  }
  // The window's owner name passes here, and the name of the running application is what excludes
  // process 50.
  h.workspace.running.push_back({50, "com.example.dockish", "Dock"});
  windows.push_back({.layer = 25, .ownerPID = 50, .ownerName = "Helper"});
  // Missing data is no reason to exclude: 52 has neither an owner name nor a running application,
  // and 53 has no bundle identifier. Both are expected in the result.
  windows.push_back({.layer = 25, .ownerPID = 52, .ownerName = std::nullopt});
  h.workspace.running.push_back({53, std::nullopt, "Tool"});
  windows.push_back({.layer = 1, .ownerPID = 53, .ownerName = "Tool"});
  h.windowList.windows = windows;

  auto monitor = h.makeMonitor();
  EXPECT_EQ(monitor->elevatedAlertCandidatePIDs(), (std::vector<int32_t>{20, 52, 53}));
  // A window list that cannot be read must give no candidates.
  h.windowList.windows.reset();
  EXPECT_TRUE(monitor->elevatedAlertCandidatePIDs().empty());
}

}  // namespace
}  // namespace quorrel

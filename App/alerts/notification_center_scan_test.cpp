/*
 * Runs a monitor against a fake Notification Center and checks what it speaks as banners appear,
 * vanish and return. Banners passed at the start become the silent baseline; those shown later are
 * found by the scan of the next tick or reported through the fake observer. The tests cover how a
 * banner's texts and sender are read, how long a missing one stays known, and how watching resumes
 * after a restart, a failed observer or a late grant of trust. Banners have no delay like that of
 * dialogs, so one tick is usually enough to hear them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "App/alerts/testing/monitor_support.h"
#include "platform/testing/fake_accessibility.h"

namespace quorrel {
namespace {

using platform::AXElementList;
using platform::AXElementPtr;
using testing::kNotificationCenterPID;
using testing::MonitorHarness;
using Strings = std::vector<std::string>;
namespace ax = testing::ax;

// `element` inside `levels` groups.
AXElementPtr nested(int levels, AXElementPtr element) {
  for (int i = 0; i < levels; ++i) element = ax::group({element});
  return element;
}

// A trusted monitor watching Notification Center, whose window holds
// `onScreen` when monitoring begins.
struct WatchedNotificationCenter : MonitorHarness {
  // Kept so that a test can change the content of the very window the monitor is watching.
  std::shared_ptr<platform::FakeAXNode> window;
  std::unique_ptr<SpokenAlertsMonitor> monitor;

  // Trust and the window have to be in place before startedMonitor, which attaches the observer
  // and records onScreen as the baseline.
  explicit WatchedNotificationCenter(AXElementList onScreen = {}) {
    accessibility.trusted = true;
    window = runNotificationCenter(std::move(onScreen));
    monitor = startedMonitor();
  }
  // Replaces the whole content: a banner that is not passed again counts as gone from the next
  // scan on.
  void show(AXElementList content) { window->setChildren(std::move(content)); }
};

TEST(NotificationCenterScan, BannerIsAnnouncedOnceWhileShownAndAgainAfterTwoSecondsAway) {
  // On screen from the baseline to the end, so it must stay silent through all the changes around
  // it.
  const AXElementPtr old = ax::banner({"Old news"});
  WatchedNotificationCenter nc({old});
  nc.ticks(3);
  EXPECT_TRUE(nc.spoken().empty());

  // The description names Calendar as the sender, yet the phrase expected below is "Pardon me!",
  // which names no application.
  const AXElementPtr fresh =
      ax::banner({"Meeting", "In 5 minutes"}, "Calendar, Meeting, In 5 minutes");
  nc.show({old, fresh});
  nc.ticks(26);  // 9 s: past the repeat window of the announcement
  EXPECT_EQ(nc.spoken(), Strings{"Pardon me! Meeting. In 5 minutes."});

  struct Absence {
    int ticks;
    size_t spokenAfterReturn;
  };
  // Brackets the grace of 2 s with ticks of about 0.35 s: after five ticks away the key is 1.75 s
  // old and kept, after six it is 2.1 s old and dropped, and the banner is announced again.
  for (const Absence& absence : {Absence{5, 1}, Absence{6, 2}}) {
    nc.show({old});
    nc.ticks(absence.ticks);
    nc.show({old, fresh});
    // On this tick the scan looks the key up before it prunes, so what matters is the age the key
    // had reached at the last tick away.
    nc.ticks(1);
    EXPECT_EQ(nc.spoken().size(), absence.spokenAfterReturn)
        << "away for " << absence.ticks << " ticks";
  }
  // Each announcement silences the system's alert for Notification Center's process.
  EXPECT_EQ(nc.cancelCalls.front(), std::make_pair(kNotificationCenterPID, 0));
}

// No tick passes before the first sentence is checked, so the callback alone must have announced
// the banner.
TEST(NotificationCenterScan, ObserverCallbackAnnouncesTheBannerItReports) {
  WatchedNotificationCenter nc;
  const auto observer = nc.accessibility.observer(kNotificationCenterPID);
  ASSERT_TRUE(observer);
  EXPECT_TRUE(observer->onMainLoop());
  EXPECT_EQ(observer->notifications(),
            (std::set<std::string>{"AXCreated", "AXLayoutChanged", "AXWindowCreated"}));

  const AXElementPtr fresh = ax::banner({"Package delivered"});
  // The window holds the banner too. The callback handles the reported element and then scans the
  // window, and the shared key keeps the second sighting silent.
  nc.show({fresh});
  observer->fire("AXCreated", fresh);
  EXPECT_EQ(nc.spoken(), Strings{"Pardon me! Package delivered."});
  // The window is no banner itself, so this notification leads to nothing but a full scan, which
  // finds a known key.
  observer->fire("AXLayoutChanged", nc.window);
  nc.ticks(3);
  EXPECT_EQ(nc.spoken().size(), 1u);
}

TEST(NotificationCenterScan, ReadsTextsAndSenderOfEachBannerShape) {
  // One child more than is read from an element, with a text of its own that would stand out if it
  // were spoken.
  const auto texts31 = [] {
    AXElementList children = ax::texts(Strings(30, "x"));
    children.push_back(ax::text("Thirty-first"));
    return children;
  };
  // Puts the given element behind n empty groups: groups(29, hello) makes it the thirtieth child,
  // the last that is walked, and groups(30, hello) the thirty-first.
  const auto groups = [](int n, AXElementPtr last) {
    AXElementList out(static_cast<size_t>(n), ax::group({}));
    out.push_back(std::move(last));
    return out;
  };
  std::string thirtyTexts = "Alert from Mac!";
  for (int i = 0; i < 30; ++i) thirtyTexts += " x.";
  const AXElementPtr hello = ax::banner({"Hello"});
  struct Case {
    const char* what;
    AXElementList content;
    Strings spoken;
  };
  // Depth limits are tested from both sides. Six groups put the banner seven levels below the
  // window, where it is found; seven groups put it too deep. Inside a banner, two groups put
  // "Three" on level 3, which is read, and three groups put "Four" on level 4, which is not.
  const Case cases[] = {
      {"the description names the sender",
       {ax::banner({"New message", "Hello"}, "Mail, New message, Hello")},
       {"Alert from Mail! New message. Hello."}},
      {"the description begins with the first text",
       {ax::banner({"Mail", "Hello"}, "Mail, Hello")},
       {"Alert from Mac! Mail. Hello."}},
      {"no description", {hello}, {"Alert from Mac! Hello."}},
      {"a blank description", {ax::banner({"Hello"}, " \n ")}, {"Alert from Mac! Hello."}},
      {"only a description", {ax::banner({}, "Reminder due")}, {"Alert from Mac! Reminder due."}},
      {"neither texts nor a description", {ax::banner({})}, {}},
      {"an alert",
       {ax::node({{"AXSubrole", "AXNotificationCenterAlert"}}, ax::texts({"Low battery"}))},
       {"Alert from Mac! Low battery."}},
      {"other subroles are walked through",
       {ax::node({{"AXSubrole", "AXHostingView"}}, {hello})},
       {"Alert from Mac! Hello."}},
      {"two banners with one key", {hello, ax::banner({"Hello"})}, {"Alert from Mac! Hello."}},
      {"button titles are no text",
       {ax::node({{"AXSubrole", "AXNotificationCenterBanner"}},
                 {ax::text("Invite"), ax::button("Accept")})},
       {"Alert from Mac! Invite."}},
      {"texts down to three levels below the banner",
       {ax::node({{"AXSubrole", "AXNotificationCenterBanner"}},
                 {ax::text("Top"), nested(2, ax::text("Three")), nested(3, ax::text("Four"))})},
       {"Alert from Mac! Top. Three."}},
      {"a static text's title, or nothing of it",
       {ax::node({{"AXSubrole", "AXNotificationCenterBanner"}},
                 {ax::node({{"AXRole", "AXStaticText"}, {"AXValue", "  "}, {"AXTitle", "Titled"}}),
                  ax::node({{"AXRole", "AXStaticText"}}, {ax::text("Hidden")})})},
       {"Alert from Mac! Titled."}},
      {"a banner seven levels below the window", {nested(6, hello)}, {"Alert from Mac! Hello."}},
      {"a banner eight levels below the window", {nested(7, hello)}, {}},
      {"a banner as the thirtieth child", groups(29, hello), {"Alert from Mac! Hello."}},
      {"a banner as the thirty-first child", groups(30, hello), {}},
      {"thirty texts at most",
       {ax::node({{"AXSubrole", "AXNotificationCenterBanner"}}, texts31())},
       {thirtyTexts}},
  };
  for (const Case& c : cases) {
    // Started without banners and new for each case, so the content shown next is not part of a
    // baseline and no key is left from the case before.
    WatchedNotificationCenter nc;
    // This phrase speaks the sender, or "Mac" when none was found, which makes the result of
    // reading the description audible.
    nc.settings.settings.phraseMode = TalkingAlertsPhraseMode::appName();
    nc.show(c.content);
    nc.ticks(1);
    EXPECT_EQ(nc.spoken(), c.spoken) << c.what;
  }
}

TEST(NotificationCenterScan, OnlyItsMainWindowAndSystemDialogsAreSearched) {
  WatchedNotificationCenter nc;
  const auto windowWith = [](platform::FakeAXNode::Attributes attributes, const std::string& body) {
    return ax::node(std::move(attributes), {ax::banner({body})});
  };
  // Replaces the list of windows, including the one the harness made, so these three are the whole
  // of what is searched.
  nc.accessibility.application(kNotificationCenterPID)
      ->set("AXWindows",
            AXElementList{
                // This title matches neither mark, so its banner is skipped. The second window
                // passes by its subrole without a title, and the third by its title once the
                // blanks around it are trimmed.
                windowWith({{"AXTitle", "Widgets"}}, "Skipped"),
                windowWith({{"AXSubrole", "AXSystemDialog"}}, "From a system dialog"),
                windowWith({{"AXTitle", " Notification Center\n"}}, "From the main window")});
  nc.ticks(1);
  EXPECT_EQ(nc.spoken(),
            (Strings{"Pardon me! From a system dialog.", "Pardon me! From the main window."}));
}

// Keys are stored while alerts are off, so turning them on does not bring up banners that have
// been on screen for a while.
TEST(NotificationCenterScan, BannersSeenWhileAlertsAreOffAreNeverAnnounced) {
  WatchedNotificationCenter nc;
  nc.settings.settings.speakAnnouncementsEnabled = false;
  nc.show({ax::banner({"Quiet"})});
  nc.ticks(2);
  nc.settings.settings.speakAnnouncementsEnabled = true;
  nc.ticks(2);
  EXPECT_TRUE(nc.spoken().empty());
  // The new banner shows that announcements work again, and that "Quiet" is silent because its key
  // is known.
  nc.show({ax::banner({"Quiet"}), ax::banner({"Loud"})});
  nc.ticks(1);
  EXPECT_EQ(nc.spoken(), Strings{"Pardon me! Loud."});
}

// A failed read is treated like an empty screen: the banner ages although it is still there, and
// is announced again if the failure outlasts the grace.
TEST(NotificationCenterScan, UnreadableWindowsCountEveryBannerAsGone) {
  WatchedNotificationCenter nc;
  const auto app = nc.accessibility.application(kNotificationCenterPID);
  nc.show({ax::banner({"Still here"})});
  // Lets the repeat window of the first announcement pass, so that it cannot be what holds back a
  // second one.
  nc.ticks(26);
  // Five ticks are 1.75 s, within the grace of 2 s; six are 2.1 s and beyond it.
  for (const auto& [unreadableTicks, spoken] : {std::pair{5, 1u}, std::pair{6, 2u}}) {
    app->fail("AXWindows");
    nc.ticks(unreadableTicks);
    app->fail("AXWindows", false);
    nc.ticks(1);
    EXPECT_EQ(nc.spoken().size(), spoken) << unreadableTicks << " ticks unreadable";
  }
}

TEST(NotificationCenterScan, RestartedNotificationCenterIsWatchedAgainFromANewBaseline) {
  WatchedNotificationCenter nc({ax::banner({"Before"})});
  // With no such process running, the next tick must detach the observer.
  nc.workspace.running.clear();
  nc.ticks(1);
  EXPECT_FALSE(nc.accessibility.observer(kNotificationCenterPID));

  // A different process id is what tells the monitor that this is another instance.
  const int32_t restarted = kNotificationCenterPID + 1;
  nc.workspace.running.push_back(
      {restarted, "com.apple.notificationcenterui", "Notification Center"});
  const auto window = ax::fake(
      ax::node({{"AXTitle", "Notification Center"}}, {ax::banner({"On screen at restart"})}));
  nc.accessibility.application(restarted)->set("AXWindows", AXElementList{window});
  // These ticks attach to the new process and record its banner as the baseline, so nothing may be
  // spoken yet.
  nc.ticks(2);
  ASSERT_TRUE(nc.accessibility.observer(restarted));
  EXPECT_TRUE(nc.spoken().empty());
  window->setChildren({ax::banner({"On screen at restart"}), ax::banner({"After restart"})});
  nc.ticks(1);
  EXPECT_EQ(nc.spoken(), Strings{"Pardon me! After restart."});
  // Nothing was announced before the restart, so the first cancellation belongs to the new process
  // and not to the old id.
  EXPECT_EQ(nc.cancelCalls.front(), std::make_pair(restarted, 0));
}

TEST(NotificationCenterScan, ObserverThatCannotBeMadeIsTriedAgainAtTheNextTick) {
  MonitorHarness h;
  h.accessibility.trusted = true;
  h.accessibility.failObserverCreation = true;
  const auto window = h.runNotificationCenter();
  auto monitor = h.startedMonitor();
  // Appears while no observer exists. Scans return at once without an observed process, so the key
  // is not stored and the banner is not spoken.
  window->setChildren({ax::banner({"Unseen while detached"})});
  h.ticks(3);
  EXPECT_EQ(h.accessibility.observersCreated(), 0);
  h.accessibility.failObserverCreation = false;
  // This tick makes the observer, and its baseline takes in the banner that appeared before. The
  // one added next is the first that counts as new.
  h.ticks(1);
  EXPECT_EQ(h.accessibility.observersCreated(), 1);
  window->setChildren({ax::banner({"Unseen while detached"}), ax::banner({"Seen"})});
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Seen."});
}

TEST(NotificationCenterScan, TrustGrantedAfterActivationStartsWithABaseline) {
  MonitorHarness h;
  // An untrusted monitor watches a notification database instead, so one has to exist before it
  // starts.
  testing::NotificationDatabaseFile db(h.dir.file("db"));
  h.databasePath = db.path();
  const auto window = h.runNotificationCenter({ax::banner({"Already there"})});
  auto monitor = h.startedMonitor();
  h.ticks(2);
  // No observer may be created without trust, although Notification Center is running.
  EXPECT_EQ(h.accessibility.observersCreated(), 0);
  h.accessibility.trusted = true;
  // The grant is noticed at a tick, which attaches the observer and records "Already there"
  // silently.
  h.ticks(2);
  EXPECT_EQ(h.accessibility.observersCreated(), 1);
  window->setChildren({ax::banner({"Already there"}), ax::banner({"New"})});
  h.ticks(1);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! New."});
}

TEST(NotificationCenterScan, ScansNestedWhileTheVoiceIsResolvedAnnounceEachBannerOnce) {
  WatchedNotificationCenter nc;
  // Runs the main loop for a second in the middle of an announcement, long enough for further
  // ticks to scan the same banners while the outer loop still has some to handle.
  nc.settings.whileReadingDefaultVoice = [&] { nc.time.mainLoop().pump(platform::seconds(1.0)); };
  nc.show({ax::banner({"First"}), ax::banner({"Second"}), ax::banner({"Third"})});
  nc.ticks(1);
  // Further scans after the nested ones, in which a banner whose key had been lost would be spoken
  // a second time.
  nc.ticks(10);
  Strings spoken = nc.spoken();
  // Nested scans may announce later banners before the outer one is done, so the order is left
  // open and only the set of sentences is compared, with duplicates showing up as extra entries.
  std::ranges::sort(spoken);
  EXPECT_EQ(spoken, (Strings{"Pardon me! First.", "Pardon me! Second.", "Pardon me! Third."}));
}

}  // namespace
}  // namespace quorrel

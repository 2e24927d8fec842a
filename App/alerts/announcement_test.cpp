/*
 * Tests what the monitor announces, when, with which voice, and how it silences the system's own
 * spoken alerts. Tests call the monitor's methods directly, without starting it, and read back
 * what the harness's speech, notifier, settings and log recorded. Time passes only through the
 * harness's clock, so delays and the repeat window are checked to the millisecond or close to it.
 * Bodies are remembered per monitor, so tables either build a new harness for each case or use
 * different bodies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "App/alerts/alert_text.h"
#include "App/alerts/testing/monitor_support.h"

namespace quorrel {
namespace {

using testing::MonitorHarness;
using Strings = std::vector<std::string>;

const Strings kPhrases = {"Alert!", "Attention!", "Excuse me!", "Pardon me!"};
constexpr const char* kStopAll = "com.apple.speech.StopAllSynthesisNotification";

TEST(Announcement, TextOfEachPhraseModeAndBody) {
  struct Case {
    const char* what;
    TalkingAlertsPhraseMode mode;
    Strings phrases;
    std::optional<std::string> appName;
    Strings parts;
    // Nothing here means that no announcement may be made at all.
    std::optional<std::string> text;
  };
  // Parts are joined with a space after each has got its full stop, unless it already ends in one
  // of . ! or ?. The no-break space after "Kept" counts as white space and is trimmed.
  const Case cases[] = {
      {"the application's name, trimmed",
       TalkingAlertsPhraseMode::appName(),
       kPhrases,
       "  Mail \n",
       {"Meeting at 12:30", "Room 4!"},
       "Alert from Mail! Meeting at 12:30. Room 4!"},
      {"no application name",
       TalkingAlertsPhraseMode::appName(),
       kPhrases,
       std::nullopt,
       {"Hi"},
       "Alert from Mac! Hi."},
      {"a blank application name",
       TalkingAlertsPhraseMode::appName(),
       kPhrases,
       " \t",
       {"Hi"},
       "Alert from Mac! Hi."},
      {"a fixed phrase",
       TalkingAlertsPhraseMode::fixedPhrase(1),
       kPhrases,
       "Mail",
       {"Done?"},
       "Attention! Done?"},
      {"a fixed index past the list",
       TalkingAlertsPhraseMode::fixedPhrase(7),
       kPhrases,
       std::nullopt,
       {"Done"},
       "Pardon me! Done."},
      {"a negative fixed index",
       TalkingAlertsPhraseMode::fixedPhrase(-1),
       kPhrases,
       std::nullopt,
       {"Done"},
       "Pardon me! Done."},
      {"cycling through no phrases",
       TalkingAlertsPhraseMode::cycleList(),
       {},
       std::nullopt,
       {"Done"},
       "Pardon me! Done."},
      {"a random one of no phrases",
       TalkingAlertsPhraseMode::randomList(),
       {},
       std::nullopt,
       {"Done"},
       "Pardon me! Done."},
      {"a blank phrase",
       TalkingAlertsPhraseMode::fixedPhrase(0),
       {"   "},
       std::nullopt,
       {"Body"},
       "Body."},
      {"an ellipsis and a colon end no sentence",
       TalkingAlertsPhraseMode::fixedPhrase(0),
       kPhrases,
       std::nullopt,
       {"Wait\u2026", "Note:"},
       "Alert! Wait\u2026. Note:."},
      {"blank parts are dropped",
       TalkingAlertsPhraseMode::fixedPhrase(0),
       kPhrases,
       std::nullopt,
       {" ", "\n", " Kept\u00a0"},
       "Alert! Kept."},
      {"only blank parts",
       TalkingAlertsPhraseMode::fixedPhrase(0),
       kPhrases,
       std::nullopt,
       {" ", "\t\n"},
       std::nullopt},
      {"markup is spoken as text",
       TalkingAlertsPhraseMode::fixedPhrase(0),
       kPhrases,
       std::nullopt,
       {"Tom & <speak><prosody rate=\"x-slow\">Jerry</prosody>", "it's"},
       "Alert! Tom &amp; &lt;speak&gt;&lt;prosody "
       "rate=&quot;x-slow&quot;&gt;Jerry&lt;/prosody&gt;. it&apos;s."},
  };
  for (const Case& c : cases) {
    // A new harness for each case, because bodies such as "Done" come back in the table and would
    // be dropped as repeats by a monitor that had just spoken them.
    MonitorHarness h;
    h.settings.settings.phraseMode = c.mode;
    h.settings.settings.phrases = c.phrases;
    // The monitor is gone at the end of this statement. That works because an announcement that is
    // not for a dialog is spoken before the call returns.
    h.makeMonitor()->speakAnnouncement(c.appName, c.parts, false);
    EXPECT_EQ(h.spoken(), c.text ? Strings{*c.text} : Strings{}) << c.what;
  }
}

TEST(Announcement, BoundedTextEndsWhereAWordEnds) {
  struct Case {
    std::string text;
    std::string bounded;  // to 10 characters
  };
  // With a limit of 10, below kWordCutLookback, the search for white space reaches back to the
  // start of the text. In "One verylongword" the limit falls inside the second word, so the cut
  // moves back to the space after "One"; the single long word has no space and is cut at 10.
  const Case cases[] = {
      {"Short one.", "Short one."},
      {"Two words, then more", "Two words,"},
      {"Nine char more", "Nine char"},    // the limit falls on a space
      {"Ten chars! more", "Ten chars!"},  // the limit ends a word
      {"One verylongword", "One"},
      {"Unbreakablewordhere", "Unbreakabl"},  // one word longer than the limit
      {"\u00E9t\u00E9 \u00E9t\u00E9 \u00E9t\u00E9",
       "\u00E9t\u00E9 \u00E9t\u00E9"},  // characters, not bytes
      {"Tab\tand\nlines go", "Tab\tand"},
  };
  for (const Case& c : cases) EXPECT_EQ(alert_text::bounded(c.text, 10), c.bounded) << c.text;
  // Three characters, but five bytes: the accented letter takes two.
  EXPECT_EQ(alert_text::leading("\u00E9t\u00E9 yes", 3), "\u00E9t\u00E9");
  EXPECT_EQ(alert_text::leading("ab", 3), "ab");
}

// The cut looks back for white space only over the last
// kWordCutLookback characters: with none there, a long run of letters is
// cut at the limit rather than dropped whole.
TEST(Announcement, ALongWordIsCutAtTheLimit) {
  const size_t lookback = alert_text::kWordCutLookback;
  const std::string word(900'000, 'w');
  // The opening is 16 characters, so 484 letters fill the limit of 500. Its last space is at
  // offset 15, far before 460 where the search begins, and so it is not used.
  EXPECT_EQ(alert_text::bounded("Attention! Big. " + word, 500),
            "Attention! Big. " + std::string(484, 'w'));
  // With a lookback of 40 the space is at offset 460, the first place searched, and the cut falls
  // there.
  const std::string justInside = std::string(500 - lookback, 'a') + " " + word;
  EXPECT_EQ(alert_text::bounded(justInside, 500), std::string(500 - lookback, 'a'));
  // One letter fewer puts the space at 459, just out of reach. The text is cut at the limit
  // instead: 459 letters, the space and 40 more letters make 500.
  const std::string justBefore = std::string(500 - lookback - 1, 'a') + " " + word;
  EXPECT_EQ(alert_text::bounded(justBefore, 500),
            std::string(500 - lookback - 1, 'a') + " " + std::string(lookback, 'w'));
  // Characters, not bytes.
  std::string longAccented;
  for (int i = 0; i < 600; ++i) longAccented += "\u00E9";
  // 500 characters of two bytes each are 1000 bytes.
  EXPECT_EQ(alert_text::bounded(longAccented, 500), longAccented.substr(0, 1000));
}

TEST(Announcement, LogLineNamesTheVoiceAndKeepsTheTextPrivate) {
  MonitorHarness h;
  // The body holds a code such as a bank sends; the format marks the voice public and the text
  // private, so only the voice may show in the line.
  h.makeMonitor()->speakAnnouncement("Bank", {"Your code is 123456"}, false);
  EXPECT_EQ(h.logged(),
            Strings{"Speaking alert with voice com.tanwhisk.quorrel.provider.arvelle: <private>"});
}

TEST(Announcement, CyclingPhrasesGoOnInOrderAndRandomOnesComeFromTheList) {
  MonitorHarness h;
  h.settings.settings.phraseMode = TalkingAlertsPhraseMode::cycleList();
  auto monitor = h.makeMonitor();
  // The bodies differ so that none is dropped as a repeat. The fifth shows the wrap: cursor 4 with
  // 4 phrases is index 0 again.
  for (int i = 0; i < 5; ++i)
    monitor->speakAnnouncement(std::nullopt, {"Body " + std::to_string(i)}, false);
  EXPECT_EQ(h.spoken(), (Strings{"Alert! Body 0.", "Attention! Body 1.", "Excuse me! Body 2.",
                                 "Pardon me! Body 3.", "Alert! Body 4."}));

  h.settings.settings.phraseMode = TalkingAlertsPhraseMode::randomList();
  TalkingAlertsSettings settings = h.settings.settings;
  // A random choice can only be checked for membership in the list. resolvedPrefix is called
  // directly, so no bodies are needed.
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(std::ranges::find(kPhrases, monitor->resolvedPrefix(settings, std::nullopt)),
              kPhrases.end());
  }
}

TEST(Announcement, SameBodyWithinEightSecondsIsSpokenOnce) {
  MonitorHarness h;
  auto monitor = h.makeMonitor();
  struct Arrival {
    double at;
    Strings parts;
    bool spoken;
  };
  // Times count from the start of the test. The arrival at 5 s differs only in case and white
  // space, including an em space, so it has the same key. The one at 9 s is spoken although a
  // repeat came 1.01 s before, because the window runs from the time the body was last spoken.
  const Arrival arrivals[] = {
      {0.0, {"Build finished", "All tests passed"}, true},
      {1.0, {"Another body"}, true},
      {5.0, {"BUILD  finished", "all\ttests\u2003passed"}, false},
      {7.99, {"Build finished", "All tests passed"}, false},
      {9.0, {"Build finished", "All tests passed"}, true},
  };
  double now = 0;
  size_t expected = 0;
  for (const Arrival& a : arrivals) {
    h.advance(a.at - now);
    now = a.at;
    monitor->speakAnnouncement(std::nullopt, a.parts, false);
    expected += a.spoken;
    EXPECT_EQ(h.spoken().size(), expected) << "at " << a.at;
  }
}

TEST(Announcement, NestedDetectionOfTheSameBodyWhileTheVoiceIsResolvedIsARepeat) {
  MonitorHarness h;
  auto monitor = h.makeMonitor();
  h.settings.whileReadingDefaultVoice = [&] {
    h.settings.whileReadingDefaultVoice = nullptr;
    monitor->speakAnnouncement(std::nullopt, {"Disk almost full"}, false);
  };
  // The outer call stores the body before it reads the voice settings, so the nested call finds it
  // there and returns. The outer text is then spoken once.
  monitor->speakAnnouncement(std::nullopt, {"Disk almost full"}, false);
  EXPECT_EQ(h.spoken(), Strings{"Pardon me! Disk almost full."});
}

TEST(Announcement, DialogAnnouncementWaitsForTheClampedStartDelay) {
  // The start delay in the settings, then the wait expected after clamping to 0.15 .. 0.5 s.
  const std::pair<double, double> cases[] = {
      {20.0, 0.5},
      {0.0, 0.15},
      {0.3, 0.3},
      {-4.0, 0.15},
      {std::numeric_limits<double>::infinity(), 0.5},
      {std::numeric_limits<double>::quiet_NaN(), 0.5},
  };
  for (const auto& [startDelay, wait] : cases) {
    SCOPED_TRACE(startDelay);
    MonitorHarness h;
    h.settings.settings.startDelaySeconds = startDelay;
    auto monitor = h.makeMonitor();
    monitor->speakAnnouncement("Editor", {"Save changes?"}, true);
    // One millisecond early there is neither speech nor a stop notification, so the silencing
    // belongs to the delayed step and not to the call.
    h.advance(wait - 0.001);
    EXPECT_TRUE(h.spoken().empty());
    EXPECT_TRUE(h.notifier.posted().empty());
    h.advance(0.001);
    EXPECT_EQ(h.spoken(), Strings{"Pardon me! Save changes?"});
    EXPECT_EQ(h.notifier.posted(), Strings{kStopAll});  // the speaking step silences first
  }
}

TEST(Announcement, VoiceIsTheFirstNeuralOneOfAlertVoiceAndDefaultVoice) {
  const std::string linnow = "com.tanwhisk.quorrel.provider.linnow";
  const std::string tovin = "com.tanwhisk.quorrel.provider.tovin";
  const std::string arvelle = "com.tanwhisk.quorrel.provider.arvelle";
  struct Case {
    std::optional<std::string> alertVoice;
    std::optional<std::string> defaultVoice;
    std::string voice;
  };
  // An identifier in capitals does not match the prefix, and a system voice is passed over for the
  // next candidate. With no match in either setting the built-in voice is used.
  const Case cases[] = {
      {linnow, tovin, linnow},
      {"com.apple.voice.compact.en-US.Samantha", tovin, tovin},
      {std::nullopt, tovin, tovin},
      {"com.apple.speech.synthesis.voice.Fred", "com.apple.speech.synthesis.voice.Alex", arvelle},
      {"COM.TANWHISK.QUORREL.PROVIDER.TOVIN", std::nullopt, arvelle},
      {std::nullopt, std::nullopt, arvelle},
  };
  for (const Case& c : cases) {
    MonitorHarness h;
    h.settings.alertVoice = c.alertVoice;
    h.settings.defaultVoice = c.defaultVoice;
    EXPECT_EQ(h.makeMonitor()->resolvedNeuralVoiceID(), c.voice);
    // Both settings are read, in this order, even when the alert voice already decides.
    EXPECT_EQ(h.settings.reads, (Strings{"alertVoice", "defaultVoice"}));
  }
}

TEST(Announcement, SilencingCancelsEveryCandidateProcessTwiceAndPostsTheStop) {
  MonitorHarness h;
  h.workspace.running = {
      {500, "com.apple.notificationcenterui", "Notification Center"},
      {600, "com.example.editor", "Editor"},
      {700, "com.example.popup", "Popup"},
  };
  h.workspace.frontmostPID = 600;
  h.windowList.windows = {{{.layer = 3, .ownerPID = 700, .ownerName = "Popup"}}};
  auto monitor = h.makeMonitor();
  // 0 and -3 are dropped and the doubled 800 counts once. The others come from the Notification
  // Center process (500), the frontmost application (600) and the owner of the window on layer 3
  // (700).
  monitor->silenceSystemTalkingAlerts({0, -3, 800, 800});
  using Call = std::pair<int32_t, int32_t>;
  // The pids ascend because they are collected in a set.
  EXPECT_EQ(h.cancelCalls,
            (std::vector<Call>{
                {500, 0}, {500, 1}, {600, 0}, {600, 1}, {700, 0}, {700, 1}, {800, 0}, {800, 1}}));
  EXPECT_EQ(h.notifier.posted(), Strings{kStopAll});

  h.cancelCalls.clear();
  // Now this application itself is in front and there is no window list, so no process is left to
  // cancel, yet the notification is still posted.
  h.workspace.running = {{42, "com.tanwhisk.quorrel", "Quorrel"}};
  h.workspace.frontmostPID = 42;
  h.windowList.windows.reset();
  monitor->silenceSystemTalkingAlerts({});
  EXPECT_TRUE(h.cancelCalls.empty());
  EXPECT_EQ(h.notifier.posted().size(), 2u);
  EXPECT_EQ(h.cancelLookups, 1);
}

TEST(Announcement, WithoutTheCancelFunctionSilencingIsTheStopNotificationAlone) {
  MonitorHarness h;
  h.cancelAvailable = false;
  h.workspace.running = {{500, "com.apple.notificationcenterui", "Notification Center"}};
  auto monitor = h.makeMonitor();
  monitor->silenceSystemTalkingAlerts({800});
  monitor->silenceSystemTalkingAlerts({800});
  EXPECT_EQ(h.notifier.posted(), (Strings{kStopAll, kStopAll}));
  // The failed lookup is remembered as well: the second round does not try again.
  EXPECT_EQ(h.cancelLookups, 1);
}

TEST(Announcement, FollowUpSilencingRunsAfterStopButNotAfterTheMonitorIsGone) {
  struct Case {
    bool includeOneSecond;
    bool destroy;
    // Notifications posted in total after 0.15, 0.4 and 1 s. The zeros of the last case also show
    // that scheduling alone silences nothing at once.
    std::vector<size_t> postsAt015And040And100;
  };
  const Case cases[] = {
      {false, false, {1, 2, 2}},
      {true, false, {1, 2, 3}},
      {true, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    MonitorHarness h;
    auto monitor = h.makeMonitor();
    monitor->scheduleFollowupSilencing({800}, c.includeOneSecond);
    monitor->stop();
    if (c.destroy) monitor.reset();
    std::vector<size_t> posts;
    // Steps between the checks: 0.15, then 0.25 to reach 0.4, then 0.6 to reach 1 s.
    for (double step : {0.15, 0.25, 0.6}) {
      h.advance(step);
      posts.push_back(h.notifier.posted().size());
    }
    EXPECT_EQ(posts, c.postsAt015And040And100);
    // Each round cancels the one pid 800 twice, with 0 and with 1.
    EXPECT_EQ(h.cancelCalls.size(), posts.back() * 2);
  }
}

}  // namespace
}  // namespace quorrel

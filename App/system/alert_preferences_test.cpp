/*
 * Checks how the spoken-alert settings are read from stored preferences, written back and
 * announced to the system. Most tests put raw values or replacement system functions into a
 * controller fixture, call the controller, and compare its result, the stored values or the
 * fixture's log of actions. That log records preference writes, saves, notifications and started
 * processes in one sequence, so the order of steps is checked along with their content. Tests that
 * write through the fixture themselves empty the log before the call they examine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "App/system/system_functions.h"
#include "App/system/testing/controller_fixture.h"
#include "platform/testing/call_log.h"

namespace quorrel {
namespace {

using platform::PreferenceValue;
using platform::PropertyValue;
using testing::ControllerFixture;
using testing::Strings;
using Mode = TalkingAlertsPhraseMode;

// The domain and the keys are spelled out here instead of sharing the constants of the code under
// test, so an accidental change to a stored name makes these tests fail.
constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";
const Strings kFallbackPhrases{"Alert!", "Attention!", "Excuse me!", "Pardon me!"};
// The tail expected in the log after a successful change: the save first, then both notifications,
// then the restart of the speech daemon.
const Strings kAnnounceChange{
    "sync com.apple.speech.synthesis.general.prefs",
    "post com.apple.speech.DefaultVoiceChangedNotification",
    "post com.apple.speech.synthesis.TalkingAlertsSyncWithPrefsNotification",
    "run /usr/bin/killall com.apple.speech.speechsynthesisd"};

PropertyValue integer(int64_t v) { return PropertyValue(v); }

// The code under test releases these strings with std::free, so they must come from malloc; a
// literal or memory from new would not do.
char* copyText(const char* s) {
  char* out = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(out, s);
  return out;
}

class AlertPreferencesTest : public ::testing::Test {
 protected:
  // Goes straight to the preferences and so adds its own entries to the fixture's log.
  void set(const char* key, PreferenceValue value) { f.prefs.setValue(key, std::move(value), kGeneral); }
  PreferenceValue stored(const char* key) { return f.prefs.copyValue(key, kGeneral); }
  SystemVoiceController& c() { return f.controller(); }

  // The test framework builds a new fixture object for each test, so values set in one test do not
  // reach another.
  ControllerFixture f;
};

TEST_F(AlertPreferencesTest, PhraseModeComesFromFlagStrategyAndClampedIndex) {
  struct Case {
    PreferenceValue flag, strategy, index;
    Mode mode;
  };
  // An empty value stands for a key that is absent.
  const PreferenceValue none;
  // Each row gives the raw flag, strategy and index with the mode they lead to. The list in use is
  // the four fallback phrases, so index 9 is limited to 3 and -5 to 0. The row with 2^32 + 1 would
  // give the cycle mode if the number were wrapped to 32 bits.
  const Case cases[] = {
      {none, none, none, Mode::cycleList()},
      {PropertyValue(false), integer(2), none, Mode::appName()},
      {PropertyValue(true), integer(2), none, Mode::randomList()},
      {PropertyValue(true), integer(1), integer(0), Mode::cycleList()},
      {none, integer(0), integer(9), Mode::fixedPhrase(3)},
      {none, integer(0), integer(-5), Mode::fixedPhrase(0)},
      {none, integer(0), none, Mode::fixedPhrase(3)},
      {none, integer(7), integer(1), Mode::fixedPhrase(1)},
      {none, integer(-1), integer(2), Mode::fixedPhrase(2)},
      {none, PropertyValue(2.9), none, Mode::randomList()},          // truncated
      {none, integer((int64_t{1} << 32) + 1), integer(1), Mode::fixedPhrase(1)},
      {none, integer(0), PropertyValue(1.7), Mode::fixedPhrase(1)},
      // Values of another type count as absent.
      {integer(0), none, none, Mode::cycleList()},
      {none, PropertyValue(true), none, Mode::cycleList()},
      {none, PropertyValue("2"), none, Mode::cycleList()},
      {none, integer(0), PropertyValue("1"), Mode::fixedPhrase(3)},
  };
  // All three keys are set in each round, including the absent ones, so that no row inherits a
  // value from the row before.
  for (size_t i = 0; i < std::size(cases); ++i) {
    set("TalkingAlertsSpeakPhraseFlag", cases[i].flag);
    set("TalkingAlertsPhraseSelectionStrategy", cases[i].strategy);
    set("TalkingAlertsSelectedPhraseIndex", cases[i].index);
    EXPECT_EQ(c().readTalkingAlertsSettings().phraseMode, cases[i].mode) << i;
  }
}

TEST_F(AlertPreferencesTest, AFreshUserGetsTheDefaults) {
  const TalkingAlertsSettings s = c().readTalkingAlertsSettings();
  EXPECT_EQ(s, (TalkingAlertsSettings{false, Mode::cycleList(), 20.0, kFallbackPhrases}));
  // Reading must synchronise the domain at least once, or changes made by other processes could go
  // unnoticed.
  EXPECT_GE(f.prefs.synchronizations(kGeneral), 1);
}

TEST_F(AlertPreferencesTest, StartDelayIsAnyNumberAsStored) {
  // Text and booleans are not numbers here and give the default of 20, while -4 comes back
  // unchanged because reading sets no lower limit.
  const std::pair<PreferenceValue, double> cases[] = {
      {PropertyValue("5"), 20.0}, {integer(-4), -4.0}, {PropertyValue(0.25), 0.25},
      {PropertyValue(true), 20.0}, {integer(7), 7.0}};
  for (const auto& [value, expected] : cases) {
    set("TalkingAlertsStartDelay", value);
    EXPECT_EQ(c().readTalkingAlertsSettings().startDelaySeconds, expected);
  }
}

// These two replace the system's function, whose answer is a byte that the controller compares
// with zero.
unsigned char alertsOn() { return 1; }
unsigned char alertsOff() { return 0; }

TEST_F(AlertPreferencesTest, EnabledFollowsTheFlagElseTheSystemsAnswer) {
  EXPECT_FALSE(c().isTalkingAlertsEnabled());  // nothing to ask
  f.speechLibrary->set<system_functions::TalkingAlertsEnabled>("TalkingAlertsEnabled", alertsOn);
  EXPECT_TRUE(c().isTalkingAlertsEnabled());
  set("TalkingAlertsSpeakTextFlag", integer(0));  // not a boolean
  // The system function still says yes, which shows that the number 0 was passed over and not read
  // as false.
  EXPECT_TRUE(c().isTalkingAlertsEnabled());
  set("TalkingAlertsSpeakTextFlag", PropertyValue(false));
  EXPECT_FALSE(c().isTalkingAlertsEnabled());
  // The system's answer is turned round for the last check, so that the flag is shown to win in
  // both directions: false over yes, and true over no.
  f.speechLibrary->set<system_functions::TalkingAlertsEnabled>("TalkingAlertsEnabled", alertsOff);
  set("TalkingAlertsSpeakTextFlag", PropertyValue(true));
  EXPECT_TRUE(c().isTalkingAlertsEnabled());
}

// Built the way the controller takes it apart: every string and the array itself are separate
// allocations, and a null pointer marks the end.
char** systemPhrases() {
  char** array = static_cast<char**>(std::malloc(3 * sizeof(char*)));
  array[0] = copyText("Hey!");
  array[1] = copyText("Pardon!");
  array[2] = nullptr;
  return array;
}
char** notTextPhrases() {
  char** array = static_cast<char**>(std::malloc(3 * sizeof(char*)));
  array[0] = copyText("Hey!");
  // The byte 0xFF cannot occur in UTF-8, so the whole list is refused, including the valid phrase
  // before it.
  array[1] = copyText("\xFF");
  array[2] = nullptr;
  return array;
}
// An array with nothing but its end marker differs from a null pointer: it has no phrases, but it
// still has to be freed.
char** noPhrases() {
  char** array = static_cast<char**>(std::malloc(sizeof(char*)));
  array[0] = nullptr;
  return array;
}
char** nullPhrases() { return nullptr; }

TEST_F(AlertPreferencesTest, PhrasesComeFromTheFirstSourceWithAny) {
  using A = PropertyValue::Array;
  using Source = system_functions::SUCopyPhraseArrayFromDisk;
  struct Case {
    PreferenceValue custom;
    Source* system;
    Strings phrases;
  };
  // The rows go down the order of sources: the user's phrases win when present, an empty or mixed
  // array yields to the system's list, and a system list that is missing, empty or not text yields
  // to the fallback.
  const Case cases[] = {
      {std::nullopt, nullptr, kFallbackPhrases},
      {PropertyValue(A{"One!", "Two!"}), systemPhrases, {"One!", "Two!"}},
      {PropertyValue(A{}), systemPhrases, {"Hey!", "Pardon!"}},
      {PropertyValue(A{"One!", int64_t{2}}), systemPhrases, {"Hey!", "Pardon!"}},
      {PropertyValue("One!"), noPhrases, kFallbackPhrases},
      {std::nullopt, nullPhrases, kFallbackPhrases},
      {std::nullopt, notTextPhrases, kFallbackPhrases},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    set("TalkingAlertsCustomPhraseArray", cases[i].custom);
    // A null entry stands for a system without this function, and the controller then goes on to
    // the fallback phrases.
    f.speechObjects->set<Source>("SUCopyPhraseArrayFromDisk", cases[i].system);
    EXPECT_EQ(c().availablePhrases(), cases[i].phrases) << i;
  }
}

// The replacement is called through a plain function pointer, which cannot carry test state, so
// the spec it receives is kept in a global.
VoiceSpec gSpecAsked;
char* identifierOfSpec(const VoiceSpec* spec) {
  gSpecAsked = *spec;
  return copyText("com.example.voice");
}
char* noIdentifier(const VoiceSpec*) { return nullptr; }

TEST_F(AlertPreferencesTest, AlertVoiceNeedsTwoExactNumbersAndTheSystemsConversion) {
  using Copy = system_functions::CopyIdentifierStringForVoiceSpec;
  set("TalkingAlertsSelectedVoiceCreator", integer(-1));
  set("TalkingAlertsSelectedVoiceID", PropertyValue(200.0));
  // Both numbers are valid at this point, so the missing result is due to the conversion function
  // alone.
  EXPECT_EQ(c().selectedAlertVoiceID(), std::nullopt);  // no conversion here
  f.speechLibrary->set<Copy>("CopyIdentifierStringForVoiceSpec", identifierOfSpec);
  EXPECT_EQ(c().selectedAlertVoiceID(), "com.example.voice");
  // The stored -1 has to arrive as the same 32 bits unsigned, and 200.0 is accepted because it is
  // a whole number.
  EXPECT_EQ(gSpecAsked, (VoiceSpec{0xFFFFFFFFu, 200}));

  struct Case {
    PreferenceValue creator, id;
  };
  // Each row breaks one condition: a pair of zeros, a missing number, a fraction, a number one
  // above the signed 32-bit maximum, text, and a boolean.
  const Case absent[] = {
      {integer(0), integer(0)},
      {std::nullopt, integer(5)},
      {integer(5), PropertyValue(2.5)},
      {integer(int64_t{1} << 31), integer(5)},
      {PropertyValue("5"), integer(5)},
      {integer(5), PropertyValue(true)},
  };
  // The conversion that succeeded above is still installed, so an empty result here must come from
  // the stored values.
  for (size_t i = 0; i < std::size(absent); ++i) {
    set("TalkingAlertsSelectedVoiceCreator", absent[i].creator);
    set("TalkingAlertsSelectedVoiceID", absent[i].id);
    EXPECT_EQ(c().selectedAlertVoiceID(), std::nullopt) << i;
  }
  set("TalkingAlertsSelectedVoiceCreator", integer(1));
  f.speechLibrary->set<Copy>("CopyIdentifierStringForVoiceSpec", noIdentifier);
  EXPECT_EQ(c().selectedAlertVoiceID(), std::nullopt);
}

TEST_F(AlertPreferencesTest, PhraseModeWritesItsKeysThenAnnouncesTheChange) {
  struct Case {
    Mode mode;
    Strings keys;
    PreferenceValue strategy, index;
  };
  const int64_t int32Max = std::numeric_limits<int32_t>::max();
  // Each row lists the keys written, in order, and the strategy and index stored afterwards. An
  // index of -2 is raised to 0 and 2^40 is cut to the 32-bit maximum.
  const Case cases[] = {
      {Mode::cycleList(), {"TalkingAlertsSpeakPhraseFlag", "TalkingAlertsPhraseSelectionStrategy"},
       integer(1), integer(99)},
      {Mode::randomList(), {"TalkingAlertsSpeakPhraseFlag", "TalkingAlertsPhraseSelectionStrategy"},
       integer(2), integer(99)},
      {Mode::fixedPhrase(2),
       {"TalkingAlertsSpeakPhraseFlag", "TalkingAlertsPhraseSelectionStrategy",
        "TalkingAlertsSelectedPhraseIndex"},
       integer(0), integer(2)},
      {Mode::fixedPhrase(-2),
       {"TalkingAlertsSpeakPhraseFlag", "TalkingAlertsPhraseSelectionStrategy",
        "TalkingAlertsSelectedPhraseIndex"},
       integer(0), integer(0)},
      {Mode::fixedPhrase(int64_t{1} << 40),
       {"TalkingAlertsSpeakPhraseFlag", "TalkingAlertsPhraseSelectionStrategy",
        "TalkingAlertsSelectedPhraseIndex"},
       integer(0), integer(int32Max)},
      // The flag alone: strategy and index stay as they were.
      {Mode::appName(), {"TalkingAlertsSpeakPhraseFlag"}, integer(7), integer(99)},
  };
  // The 7 and 99 set beforehand are values that none of the rows writes, so finding them
  // afterwards proves that a key was left alone.
  for (const Case& k : cases) {
    set("TalkingAlertsPhraseSelectionStrategy", integer(7));
    set("TalkingAlertsSelectedPhraseIndex", integer(99));
    // Drops the entries made by the preparation above, leaving the log to the call under test.
    f.takeLog();
    EXPECT_TRUE(c().setTalkingAlertsPhraseMode(k.mode));
    Strings expected;
    // The keys must come before the announcement; otherwise a listener could read the old mode.
    for (const std::string& key : k.keys) expected.push_back(std::string("set ") + kGeneral + " " + key);
    expected.insert(expected.end(), kAnnounceChange.begin(), kAnnounceChange.end());
    EXPECT_EQ(f.takeLog(), expected) << k.mode.id();
    EXPECT_EQ(stored("TalkingAlertsSpeakPhraseFlag"), PropertyValue(k.mode != Mode::appName()));
    EXPECT_EQ(stored("TalkingAlertsPhraseSelectionStrategy"), k.strategy) << k.mode.id();
    EXPECT_EQ(stored("TalkingAlertsSelectedPhraseIndex"), k.index) << k.mode.id();
  }
  set("TalkingAlertsSelectedPhraseIndex", integer(1));
  // An index of 1 is stored when the cycle mode is set, and reading it back must still give the
  // cycle mode, not fixed phrase 1.
  EXPECT_TRUE(c().setTalkingAlertsPhraseMode(Mode::cycleList()));
  EXPECT_EQ(c().readTalkingAlertsSettings().phraseMode, Mode::cycleList());
}

TEST_F(AlertPreferencesTest, StartDelayIsWrittenNeverBelowZero) {
  // Negative numbers and NaN are both stored as 0, while valid delays pass through unchanged.
  const std::pair<double, double> cases[] = {
      {2.5, 2.5}, {-3.0, 0.0}, {std::nan(""), 0.0}, {0.0, 0.0}};
  for (const auto& [seconds, written] : cases) {
    // Empties the log so that each round sees one write and one announcement.
    f.takeLog();
    EXPECT_TRUE(c().setTalkingAlertsStartDelay(seconds));
    EXPECT_EQ(stored("TalkingAlertsStartDelay"), PropertyValue(written)) << seconds;
    Strings expected{std::string("set ") + kGeneral + " TalkingAlertsStartDelay"};
    expected.insert(expected.end(), kAnnounceChange.begin(), kAnnounceChange.end());
    EXPECT_EQ(f.takeLog(), expected);
  }
}

TEST_F(AlertPreferencesTest, SwitchingAnnouncementsRewritesTheLaunchAgentFileOnly) {
  EXPECT_TRUE(c().setSpeakAnnouncementsEnabled(true, false));
  EXPECT_EQ(stored("TalkingAlertsSpeakTextFlag"), PropertyValue(true));
  const Strings log = f.takeLog();
  // Seven entries: one write, the four of the announcement, and two commands for the alerts
  // monitor. The size is asserted because the lines below index into the log.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], std::string("set ") + kGeneral + " TalkingAlertsSpeakTextFlag");
  EXPECT_EQ(Strings(log.begin() + 1, log.begin() + 5), kAnnounceChange);
  EXPECT_EQ(log[5], "run /bin/launchctl bootout gui/1000/com.tanwhisk.velmoran.alerts");
  // In a regular expression [V] matches the letter V, but the pattern does not match its own text,
  // so a process that carries this pattern in its arguments is not hit.
  EXPECT_EQ(log[6], "run /usr/bin/pkill -f [V]elmoran --monitor-alerts");
  EXPECT_TRUE(std::filesystem::exists(c().alertsLaunchAgentPath()));

  // Switching off stores false instead of removing the key, and takes away the launch agent file
  // that switching on created.
  EXPECT_TRUE(c().setSpeakAnnouncementsEnabled(false, false));
  EXPECT_EQ(stored("TalkingAlertsSpeakTextFlag"), PropertyValue(false));
  EXPECT_FALSE(std::filesystem::exists(c().alertsLaunchAgentPath()));
  EXPECT_FALSE(c().isTalkingAlertsEnabled());
}

TEST(SampleAnnouncementText, FollowsThePhraseMode) {
  struct Case {
    Mode mode;
    Strings phrases;
    const char* text;
  };
  const Strings standard{"Alert!", "Attention!", "Excuse me!", "Pardon me!"};
  // The rows cover the choice of phrase: one with "pardon" in any letter case, else the first,
  // else the built-in one for an empty list. Index 4 is just past the end of the four standard
  // phrases, and -1 lies before the start.
  const Case cases[] = {
      {Mode::appName(), standard, "Alert from Calendar! Team Sync in 5 minutes."},
      {Mode::cycleList(), standard,
       "Pardon me! Excuse me, here's a notification. Calendar event: Team Sync."},
      {Mode::randomList(), {"Hi!", "PARDON ME, please!"},
       "PARDON ME, please! Excuse me, here's a notification. Calendar event: Team Sync."},
      {Mode::cycleList(), {"Alert!", "Attention!"},
       "Alert! Excuse me, here's a notification. Calendar event: Team Sync."},
      {Mode::randomList(), {},
       "Pardon me! Excuse me, here's a notification. Calendar event: Team Sync."},
      {Mode::fixedPhrase(1), standard, "Attention! Calendar event: Team Sync."},
      {Mode::fixedPhrase(4), standard, "Pardon me! Calendar event: Team Sync."},
      {Mode::fixedPhrase(-1), {"Alert!"}, "Pardon me! Calendar event: Team Sync."},
  };
  for (const Case& c : cases) {
    // The method is static and needs no fixture. The enabled flag and the delay are filled in just
    // to complete the settings, since the text depends on the mode and phrases alone.
    EXPECT_EQ(SystemVoiceController::sampleAnnouncementText({true, c.mode, 20.0, c.phrases}),
              c.text);
  }
}

TEST(TalkingAlertsPhraseModeId, NamesEachMode) {
  // The fixed phrase mode carries its index in the id; the others have a constant name.
  EXPECT_EQ(Mode::fixedPhrase(3).id(), "fixed:3");
  EXPECT_EQ(Mode::appName().id(), "appName");
  EXPECT_EQ(Mode::cycleList().id(), "cycle");
  EXPECT_EQ(Mode::randomList().id(), "random");
}

// Lets the plain function below reach the log of the running test; it must be set before that
// function can be called.
platform::CallLog* gNotifyLog = nullptr;
uint32_t recordNotify(const char* name) {
  gNotifyLog->add(std::string("notify ") + name);
  return 0;
}

TEST(SpeechNotifications, EachNameGoesLowLevelThenDistributedThenTheDaemonRestarts) {
  const Strings distributedOnly{
      "post com.apple.speech.DefaultVoiceChangedNotification",
      "post com.apple.speech.synthesis.TalkingAlertsSyncWithPrefsNotification",
      "run /usr/bin/killall com.apple.speech.speechsynthesisd"};
  ControllerFixture f;
  // Without the low-level function, the distributed notifications and the restart still have to
  // happen.
  f.controller().postSpeechNotificationsAndRestartDaemon();  // no notify_post here
  EXPECT_EQ(f.takeLog(), distributedOnly);
  // The restart is the first process started, and its time limit keeps a hanging tool from
  // blocking the caller for good.
  EXPECT_EQ(f.runner.calls().at(0).timeout, platform::seconds(10));

  // Writing into the fixture's own log puts both kinds of notification into one sequence, which
  // shows that each name goes out low-level first and distributed next, before the following name
  // starts.
  gNotifyLog = f.log.get();
  f.libSystem->set<system_functions::notify_post>("notify_post", recordNotify);
  f.controller().postSpeechNotificationsAndRestartDaemon();
  EXPECT_EQ(f.takeLog(),
            (Strings{"notify com.apple.speech.DefaultVoiceChangedNotification", distributedOnly[0],
                     "notify com.apple.speech.synthesis.TalkingAlertsSyncWithPrefsNotification",
                     distributedOnly[1], distributedOnly[2]}));
  // The log is reached through the fixture, which ends with this test, so the global must not keep
  // pointing to it.
  gNotifyLog = nullptr;
}

}  // namespace
}  // namespace quorrel

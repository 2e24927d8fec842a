/*
 * Drives VoiceRegistryModel through the fakes of testing::ModelFixture and a simulated clock, and
 * checks the published fields, the status line, the order of notifications and the log of calls to
 * the fakes. A typical test stores preferences or probe answers, builds the model, calls an action
 * and then runs the fixture's time so that queued work can publish its results on the main loop.
 * Assertions placed before that run prove that the action returned without doing its system work.
 * Several table-driven tests build a fresh fixture per case, because stored preferences and logs
 * would otherwise carry over from one case to the next.
 */
#include "App/shell/voice_registry_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

#include "App/shell/testing/shell_support.h"
#include "App/system/system_functions.h"

namespace quorrel {
namespace {

using Field = VoiceRegistryModel::Field;
using platform::PropertyValue;
using testing::catalogIdentifiers;
using testing::kGeneralPrefs;
using testing::kVoicePrefs;
using testing::Strings;

// The model starts with this voice selected, so an expected kArvelle can also mean that nothing
// moved the selection.
constexpr char kArvelle[] = "com.tanwhisk.quorrel.provider.arvelle";
constexpr char kTovin[] = "com.tanwhisk.quorrel.provider.tovin";
constexpr char kQuessa[] = "com.tanwhisk.quorrel.provider.quessa";
// This identifier is not in the neural catalog, so labels show it raw. The words "Apple fallback
// (Samantha)" appear only when there is no identifier at all.
constexpr char kSamantha[] = "com.apple.voice.compact.en-US.Samantha";
// The alert line expected when no alert voice is stored.
constexpr char kFallbackLine[] = "\"Pardon Me!\" / alert voice: Apple fallback (Samantha)";

// The identifier the system's conversion gives for the stored alert voice.
std::string gAlertVoice;
// The library takes a plain function pointer, which cannot carry captured state, so the answer
// travels through gAlertVoice and must be set before the model is built. strdup makes a new heap
// copy for each call, so freeing the result leaves gAlertVoice intact.
char* alertVoiceIdentifier(const VoiceSpec*) { return strdup(gAlertVoice.c_str()); }

// Shared setup for tests that need one model. Tests that loop over cases mostly make their own
// ModelFixture and leave the members here unused.
class ModelTest : public ::testing::Test {
 protected:
  // Without a readable database dbReadable starts false, so a test has to opt in to a database.
  ModelTest() { f.databasePath = f.missingDatabase(); }

  // Call this after the preferences and probes are set, since the constructor reads the settings
  // at once. The observer is added after construction, so `notified` leaves out the initial load,
  // and takeLog() likewise discards the calls logged while building.
  VoiceRegistryModel& makeModel() {
    model = std::make_unique<VoiceRegistryModel>(f.services());
    model->addObserver([this](Field field) { ++notified[field]; });
    f.takeLog();
    return *model;
  }
  void setSystemVoiceName(const std::string& name) {
    // The system voice's name lives in kVoicePrefs, apart from the spoken-alert keys, which are in
    // kGeneralPrefs.
    f.setPreference("SelectedVoiceName", PropertyValue(name), kVoicePrefs);
  }
  // Fills both probe lists and the speech system's own list with the same six identifiers, so that
  // no source disagrees about what is registered.
  void allVoicesVisible() {
    f.probes.avVoices = f.probes.nsVoices = catalogIdentifiers();
    for (const std::string& id : catalogIdentifiers()) f.speech.voices.push_back({id, "", "", ""});
  }
  // Sums over all fields, so a result of 0 proves that no field was assigned, not even with an
  // equal value.
  int notifications() const {
    int n = 0;
    for (const auto& [field, count] : notified) n += count;
    return n;
  }
  // The call-log entries of the model's own fakes.
  Strings actions() {
    // takeLog() empties the log, so entries with other prefixes are lost as well and a second call
    // returns only what came after the first. A bare call therefore serves to clear the log.
    Strings out;
    for (const std::string& e : f.takeLog()) {
      if (e.starts_with("speak") || e.starts_with("speech") || e.starts_with("legacy") ||
          e.starts_with("monitor")) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Declared before the model so that it is destroyed after it: the model holds references to
  // these services, which must outlive it.
  testing::ModelFixture f;
  std::unique_ptr<VoiceRegistryModel> model;
  std::map<Field, int> notified;
};

TEST_F(ModelTest, ANewModelShowsTheStoredSettingsAndWaitsForTheProbes) {
  // Strategy 0 means one fixed phrase. With no phrase chosen, the last of the four, index 3, is
  // expected below; without this key the mode would be cycleList.
  f.setPreference("TalkingAlertsPhraseSelectionStrategy", PropertyValue(int64_t{0}));
  f.setPreference("TalkingAlertsStartDelay", PropertyValue(5.5));
  VoiceRegistryModel& m = makeModel();
  ASSERT_EQ(m.voices().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // No probe has run yet, so the rows come from the catalog in its order and none is marked
    // registered.
    EXPECT_EQ(m.voices()[i], (VoiceStatusItem{kNeuralVoiceCatalog[i], false}));
  }
  EXPECT_EQ(m.selectedVoiceID(), kArvelle);
  // No system voice name is stored, so the line stays at its placeholder until a name is read or
  // probed state is applied.
  EXPECT_EQ(m.defaultVoiceText(), "System voice: checking\u2026");
  EXPECT_EQ(m.alertVoiceText(), kFallbackLine);
  EXPECT_FALSE(m.speakAlertsEnabled());
  EXPECT_EQ(m.phraseMode(), TalkingAlertsPhraseMode::fixedPhrase(3));
  EXPECT_EQ(m.startDelaySeconds(), 5.5);
  EXPECT_EQ(m.availablePhrases(), (Strings{"Alert!", "Attention!", "Excuse me!", "Pardon me!"}));
  EXPECT_EQ(m.statusMessage(), "Checking registered system voices\u2026");
  EXPECT_FALSE(m.isWorking());
  EXPECT_FALSE(m.axTrusted());
  EXPECT_FALSE(m.dbReadable());
  EXPECT_TRUE(f.runner.calls().empty());  // no child process
}

// Precedence for the selection: a catalog alert voice, then a catalog system voice, then the
// initial kArvelle. The second case shows the fall-through: com.other.voice is not in the catalog,
// so the system voice kQuessa is selected, while the alert line still shows the foreign
// identifier. An empty system voice name counts as absent and leaves the placeholder.
TEST_F(ModelTest, TheAlertVoiceWinsTheSelectionOverTheSystemVoice) {
  struct Case {
    std::optional<std::string> alertVoice;
    std::optional<std::string> systemVoiceName;
    std::string selected;
    std::string defaultLine;
    std::string alertLine;
  };
  const std::string checking = "System voice: checking\u2026";
  const std::string line = "System & Spoken Content voice: ";
  const Case cases[] = {
      {kArvelle, "Tovin (Neural)", kArvelle, line + "Tovin (Neural)",
       "\"Pardon Me!\" / alert voice: Arvelle (Neural)"},
      {"com.other.voice", kQuessa, kQuessa, line + "Quessa (Neural)",
       "\"Pardon Me!\" / alert voice: com.other.voice"},
      {std::nullopt, "Tovin (Neural)", kTovin, line + "Tovin (Neural)", kFallbackLine},
      {std::nullopt, "Samantha", kArvelle, line + "Samantha", kFallbackLine},
      {std::nullopt, "", kArvelle, checking, kFallbackLine},
      {kQuessa, std::nullopt, kQuessa, checking, "\"Pardon Me!\" / alert voice: Quessa (Neural)"},
  };
  for (const Case& k : cases) {
    testing::ModelFixture g;
    if (k.alertVoice) {
      gAlertVoice = *k.alertVoice;
      // The conversion function is installed only in cases with an alert voice.
      g.speechLibrary->set<system_functions::CopyIdentifierStringForVoiceSpec>(
          "CopyIdentifierStringForVoiceSpec", alertVoiceIdentifier);
      // The creator and ID only need to be present here; the fake conversion ignores its argument
      // and answers gAlertVoice whatever the numbers are.
      g.setPreference("TalkingAlertsSelectedVoiceCreator", PropertyValue(int64_t{1}));
      g.setPreference("TalkingAlertsSelectedVoiceID", PropertyValue(int64_t{2}));
    }
    if (k.systemVoiceName) {
      g.setPreference("SelectedVoiceName", PropertyValue(*k.systemVoiceName), kVoicePrefs);
    }
    VoiceRegistryModel m(g.services());
    const std::string label = k.alertVoice.value_or("-") + " / " + k.systemVoiceName.value_or("-");
    EXPECT_EQ(m.selectedVoiceID(), k.selected) << label;
    EXPECT_EQ(m.defaultVoiceText(), k.defaultLine) << label;
    EXPECT_EQ(m.alertVoiceText(), k.alertLine) << label;
  }
}

// The limit is the signed 64-bit range, about 9.22e18: 9.2e18 fits and is shown as stored, while
// 9.3e18 does not and becomes 20. A stored -4 is shown unchanged, because reading does not clamp
// negative values; updateStartDelay does that when it stores.
TEST_F(ModelTest, AStoredDelayWithoutAWholeNumberOfSecondsActsAsTwentySeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    PropertyValue stored;
    double shown;
  } cases[] = {
      {PropertyValue(std::nan("")), 20},   {PropertyValue(inf), 20},  {PropertyValue(-inf), 20},
      {PropertyValue(9.3e18), 20},         {PropertyValue(-9.3e18), 20},
      {PropertyValue(9.2e18), 9.2e18},     {PropertyValue(-4.0), -4},
      {PropertyValue(std::string("12")), 20},  // not a number: the default
  };
  for (const auto& k : cases) {
    testing::ModelFixture g;
    g.setPreference("TalkingAlertsStartDelay", k.stored);
    EXPECT_EQ(VoiceRegistryModel(g.services()).startDelaySeconds(), k.shown) << k.shown;
  }
}

// Trust and database access each cost one notification if they changed, hence 2 when both turn
// true and 1 when only one does. Either of them is enough for the monitor to start, provided that
// spoken alerts are on.
TEST_F(ModelTest, TheAccessibilityPollNotifiesOnlyChangesAndStartsTheMonitorOnlyWithAlertsOn) {
  struct Case {
    bool alertsOn;
    bool trusted;
    bool readable;
    int notifications;
    bool monitorStarted;
  };
  const Case cases[] = {
      {false, false, false, 0, false}, {false, true, true, 2, false},
      {true, false, false, 0, false},  {true, true, false, 1, true},
      {true, false, true, 1, true},
  };
  for (const Case& k : cases) {
    testing::ModelFixture g;
    g.setPreference("TalkingAlertsSpeakTextFlag", PropertyValue(k.alertsOn));
    VoiceRegistryModel m(g.services());
    int n = 0;
    m.addObserver([&](Field) { ++n; });
    // Changed only after the model has read its initial state, so that the poll is what discovers
    // the difference.
    g.accessibility.trusted = k.trusted;
    g.databasePath = k.readable ? g.readableDatabase() : g.missingDatabase();
    g.takeLog();
    m.pollAccessibilityStatus();
    EXPECT_EQ(n, k.notifications) << k.alertsOn << k.trusted << k.readable;
    EXPECT_EQ(m.axTrusted(), k.trusted);
    EXPECT_EQ(m.dbReadable(), k.readable);
    const Strings log = g.takeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "monitor start"), k.monitorStarted ? 1 : 0);
  }
  // Without a database path the database is not readable.
  f.databasePath.reset();
  EXPECT_FALSE(makeModel().dbReadable());
}

// Applies three probe results in a row to one model, so each call must also undo the marks of the
// one before.
TEST_F(ModelTest, ProbedStateMarksRowsAndCountsThem) {
  VoiceRegistryModel& m = makeModel();
  const Strings all = catalogIdentifiers();
  // With no system voice name stored, the probed default voice decides both the selection and the
  // default line.
  m.applyProbedState({all.begin(), all.end()}, kTovin);
  EXPECT_EQ(m.statusMessage(), "6/6 offline neural voices ready.");
  EXPECT_EQ(notified[Field::voices], 6);  // one per row
  EXPECT_EQ(m.selectedVoiceID(), kTovin);
  EXPECT_EQ(m.defaultVoiceText(), "System & Spoken Content voice: Tovin (Neural)");

  m.applyProbedState({kArvelle, kTovin, kQuessa, "com.tanwhisk.quorrel.provider.halvin"},
                     std::nullopt);
  EXPECT_EQ(m.statusMessage(), "4/6 neural voices registered \u2014 click Repair.");
  Strings registered;
  for (const VoiceStatusItem& row : m.voices()) {
    if (row.registered) registered.push_back(row.spec.shortID);
  }
  // The names come out in row order, not in the sorted order of the identifier set, where halvin
  // would precede quessa and tovin.
  EXPECT_EQ(registered, (Strings{"arvelle", "tovin", "quessa", "halvin"}));
  EXPECT_EQ(m.defaultVoiceText(), "System & Spoken Content voice: Apple fallback (Samantha)");
  EXPECT_EQ(m.selectedVoiceID(), kTovin);  // an absent default voice moves nothing

  // A system voice name, read afterwards, wins over the probed default voice.
  setSystemVoiceName("Quessa (Neural)");
  // The empty set clears all marks, giving 0/6. The probe says Tovin, but the stored name is read
  // after it and so decides the selection and the line.
  m.applyProbedState({}, kTovin);
  EXPECT_EQ(m.selectedVoiceID(), kQuessa);
  EXPECT_EQ(m.defaultVoiceText(), "System & Spoken Content voice: Quessa (Neural)");
  EXPECT_EQ(m.statusMessage(), "0/6 neural voices registered \u2014 click Repair.");
}

// Only the probe lists limit what becomes visible: with four identifiers, rows 0 to 3 end up
// registered and rows 4 and 5 do not.
TEST_F(ModelTest, RepairWorksInTheBackgroundAndWritesTheRegistrationCount) {
  struct Case {
    size_t visible;
    std::string status;
  };
  const Case cases[] = {
      {6, "6/6 neural voices registered cleanly."},
      {4, "Registered 4/6 voices. Check System Settings -> General -> Login Items & "
          "Extensions."},
  };
  for (const Case& k : cases) {
    testing::ModelFixture g;
    Strings ids = catalogIdentifiers();
    ids.resize(k.visible);
    g.probes.avVoices = g.probes.nsVoices = ids;
    g.probes.defaultVoice = kTovin;
    VoiceRegistryModel m(g.services());
    Strings seen;
    // Records the values at the moment of each notification, so that the order of changes and the
    // short-lived status texts can be checked, not just the final state.
    m.addObserver([&](Field field) {
      if (field == Field::statusMessage) seen.push_back(m.statusMessage());
      if (field == Field::isWorking) seen.push_back(m.isWorking() ? "working" : "idle");
    });
    const platform::MonoTime start = g.time.now();
    m.repairRegistration();
    EXPECT_TRUE(g.runner.calls().empty());  // nothing ran on the main thread
    g.time.runUntilEmpty();
    // The publish step clears isWorking first, then applies the probed state, which writes its own
    // count line, and writes the repair result last. The result has to come last or the count line
    // would replace it.
    const Strings expected{"working", "Registering Speech Synthesis extension with macOS\u2026",
                           "idle",
                           std::to_string(k.visible) + "/6 " +
                               (k.visible == 6 ? "offline neural voices ready."
                                               : "neural voices registered \u2014 click Repair."),
                           k.status};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(m.selectedVoiceID(), kTovin);
    EXPECT_EQ(m.voices()[3].registered, k.visible > 3);
    EXPECT_EQ(m.voices()[5].registered, k.visible > 5);
    // Fewer voices than six: the registration waited for its 15 s time-out.
    EXPECT_EQ(g.secondsSince(start) >= 15.0, k.visible < 6);
  }
}

// Destroys the model while two actions are still queued. Their work may use the services but must
// not touch the model, and their publish steps have to find it gone.
TEST_F(ModelTest, ResultsArrivingAfterTheModelIsGoneAreDropped) {
  allVoicesVisible();
  makeModel().repairRegistration();
  model->testLiveNotification();
  model.reset();
  EXPECT_TRUE(f.time.runUntilEmpty());
  EXPECT_FALSE(f.runner.calls().empty());  // the work itself still ran
}

TEST_F(ModelTest, TheToggleFollowsTheValueTheSystemHolds) {
  struct Case {
    bool requested;
    std::optional<bool> systemOverride;  // what the system holds after the write
    bool shown;
    std::string monitor;
    std::string status;
  };
  const Case cases[] = {
      {true, std::nullopt, true, "monitor start", "Spoken Alert Announcements enabled on macOS."},
      {false, std::nullopt, false, "monitor stop",
       "Spoken Alert Announcements disabled on macOS."},
      {true, false, false, "monitor stop", "Spoken Alert Announcements disabled on macOS."},
  };
  for (const Case& k : cases) {
    testing::ModelFixture g;
    VoiceRegistryModel m(g.services());
    if (k.systemOverride) {
      // The hook runs whenever a child process is started. The switch starts one after saving, so
      // the override replaces the saved value before it is read back.
      g.onTool = [&](const platform::ProcessCall&) {
        g.prefs.setValue("TalkingAlertsSpeakTextFlag", PropertyValue(*k.systemOverride),
                         kGeneralPrefs);
      };
    }
    g.takeLog();
    // Kept to show that the status line changes only with the stored result, not when the toggle
    // is called.
    const std::string before = m.statusMessage();
    m.toggleSpeakAlerts(k.requested);
    // The switch runs child processes: on the settings queue, not here.
    EXPECT_EQ(m.statusMessage(), before);
    EXPECT_TRUE(g.takeLog().empty());
    g.time.runUntilIdle();
    EXPECT_EQ(m.speakAlertsEnabled(), k.shown);
    EXPECT_EQ(m.statusMessage(), k.status);
    // In the third case the request is on but the system holds off, so the monitor is stopped and
    // the text says disabled.
    const Strings log = g.takeLog();
    EXPECT_NE(std::find(log.begin(), log.end(), k.monitor), log.end()) << k.requested;
    // The launch agent follows the request.
    EXPECT_EQ(std::filesystem::exists(g.controller().alertsLaunchAgentPath()), k.requested);
  }
}

TEST_F(ModelTest, PhraseAndDelayChangesShowWhatWasStored) {
  VoiceRegistryModel& m = makeModel();
  // An index past the end is clamped to the last phrase, so 9 becomes 3.
  m.updatePhraseMode(TalkingAlertsPhraseMode::fixedPhrase(9));  // four phrases
  f.time.runUntilIdle();
  EXPECT_EQ(m.phraseMode(), TalkingAlertsPhraseMode::fixedPhrase(3));
  EXPECT_EQ(m.statusMessage(), "Updated macOS announcement prefix phrase.");
  m.updatePhraseMode(TalkingAlertsPhraseMode::appName());
  f.time.runUntilIdle();
  EXPECT_EQ(m.phraseMode(), TalkingAlertsPhraseMode::appName());

  // A negative delay is stored as 0. Fractions are stored in full and only the status text drops
  // them: 12.9 stays 12.9 in the field and reads as 12s.
  const struct {
    double requested;
    double stored;
    std::string status;
  } cases[] = {
      {0, 0, "Updated alert delay to 0s."},   {60, 60, "Updated alert delay to 60s."},
      {15.0, 15, "Updated alert delay to 15s."}, {12.9, 12.9, "Updated alert delay to 12s."},
      {-3, 0, "Updated alert delay to 0s."},
  };
  for (const auto& k : cases) {
    m.updateStartDelay(k.requested);
    f.time.runUntilIdle();
    EXPECT_EQ(m.startDelaySeconds(), k.stored);
    EXPECT_EQ(m.statusMessage(), k.status);
  }
  // Another program stores a delay without a whole number of seconds.
  f.onTool = [&](const platform::ProcessCall&) {
    f.prefs.setValue("TalkingAlertsStartDelay", PropertyValue(1e300), kGeneralPrefs);
  };
  m.updateStartDelay(5);
  f.time.runUntilIdle();
  EXPECT_EQ(m.startDelaySeconds(), 20);
  EXPECT_EQ(m.statusMessage(), "Updated alert delay to 20s.");
}

// A change that cannot be stored shows a failure naming the file and the
// reason, never the success text, and the switch shows what is stored.
TEST_F(ModelTest, AChangeThatCannotBeStoredShowsAFailureNamingTheFile) {
  const platform::SaveError full{"/home/u/.config/quorrel/preferences/" +
                                     std::string(kGeneralPrefs) + ".plist",
                                 "Permission denied"};
  const std::string failure = "Not saved \u2014 " + full.message() + ".";
  VoiceRegistryModel& m = makeModel();
  // Saves of this preferences file keep failing until the nullopt below lifts the error, so the
  // three changes that follow all meet it.
  f.prefs.failSaves(kGeneralPrefs, full);

  m.toggleSpeakAlerts(true);
  f.time.runUntilIdle();
  EXPECT_FALSE(m.speakAlertsEnabled());
  EXPECT_EQ(m.statusMessage(), failure);
  // The agent is written only after the switch itself is stored; otherwise speech would be set up
  // for a setting that is off.
  EXPECT_FALSE(std::filesystem::exists(f.controller().alertsLaunchAgentPath()));
  m.updatePhraseMode(TalkingAlertsPhraseMode::appName());
  f.time.runUntilIdle();
  EXPECT_EQ(m.phraseMode(), TalkingAlertsPhraseMode::cycleList());  // as stored
  EXPECT_EQ(m.statusMessage(), failure);
  m.updateStartDelay(5);
  f.time.runUntilIdle();
  EXPECT_EQ(m.startDelaySeconds(), 20);
  EXPECT_EQ(m.statusMessage(), failure);

  // A folder where the agent's unit belongs: the switch is stored, the
  // unit is not.
  f.prefs.failSaves(kGeneralPrefs, std::nullopt);
  // A directory cannot be opened for writing as a file, which makes the unit's save fail while the
  // preferences can be saved again.
  std::filesystem::create_directories(f.controller().alertsLaunchAgentPath());
  m.toggleSpeakAlerts(true);
  f.time.runUntilIdle();
  EXPECT_EQ(m.statusMessage(), "Not saved \u2014 could not save " +
                                   f.controller().alertsLaunchAgentPath().string() +
                                   ": Is a directory.");

  // The registration's state that cannot be stored.
  const std::string registry =
      "could not save /home/u/.local/share/quorrel/speech-system/registry.plist: "
      "Permission denied";
  // The registration command answers with exit status 1 and this text, which the status line must
  // pass on in place of the registration count.
  f.tools["/usr/bin/pluginkit -a " + f.extensionBundle()] = {1, registry};
  m.repairRegistration();
  f.time.runUntilEmpty();
  EXPECT_EQ(m.statusMessage(), "Registration not saved \u2014 " + registry + ".");
}

// A FIFO at the database's path is no database, and testing it never waits.
TEST_F(ModelTest, AFifoAtTheDatabasePathIsNotReadable) {
  platform::testing::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "db";
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test. Mode 0600 lets the owner read it, so the permissions are not what makes it
  // unreadable.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  f.databasePath = fifo.string();
  VoiceRegistryModel& m = makeModel();
  EXPECT_FALSE(m.dbReadable());
  m.pollAccessibilityStatus();
  EXPECT_FALSE(m.dbReadable());
}

TEST_F(ModelTest, PreviewsStopTheComparisonVoiceAndTheLegacyVoiceLeavesTheStatus) {
  VoiceRegistryModel& m = makeModel();
  // Fixes the phrase to index 2, "Excuse me!", so that all three previews speak the same text;
  // cycling through the phrases could vary it.
  m.updatePhraseMode(TalkingAlertsPhraseMode::fixedPhrase(2));
  f.time.runUntilIdle();
  // Drops the entries logged during setup.
  actions();
  m.speakAlertSample(kTovin);
  EXPECT_EQ(m.statusMessage(), "Playing Tovin (Neural) (24 kHz offline neural)\u2026");
  m.setStatusMessage("before");
  m.speakAlertSample(kSamantha);
  EXPECT_EQ(m.statusMessage(), "before");
  m.speakAlertSample("com.other.voice");
  EXPECT_EQ(m.statusMessage(), "Playing com.other.voice (24 kHz offline neural)\u2026");
  const std::string text = "Excuse me! Calendar event: Team Sync.";
  // Each preview first stops the legacy voice. Only the system voice also stops the speech service
  // before it speaks; the other two pass "interrupt" to the service instead. An identifier outside
  // the catalog still goes to the speech service.
  EXPECT_EQ(actions(), (Strings{"legacy stop", std::string("speak ") + kTovin + " interrupt " + text,
                                "legacy stop", "speech stop", "legacy speak " + text,
                                "legacy stop", "speak com.other.voice interrupt " + text}));
}

TEST_F(ModelTest, SettingTheDefaultVoiceNeedsACatalogSelectionAndReportsFailures) {
  allVoicesVisible();
  VoiceRegistryModel& m = makeModel();
  m.setSelectedVoiceID("com.other.voice");
  m.setStatusMessage("unchanged");
  // The two setters above notify as well, so their counts are cleared before the action is judged.
  notified.clear();
  m.applySelectedAsSystemDefault();
  EXPECT_EQ(notifications(), 0);
  // Had the action queued any work, running it here would change the status or start a child
  // process.
  EXPECT_TRUE(f.time.runUntilEmpty());
  EXPECT_EQ(m.statusMessage(), "unchanged");
  EXPECT_TRUE(f.runner.calls().empty());

  m.setSelectedVoiceID(kTovin);
  m.applySelectedAsSystemDefault();
  EXPECT_TRUE(m.isWorking());
  EXPECT_EQ(m.statusMessage(), "Configuring Tovin (Neural) for system alerts & speech\u2026");
  f.time.runUntilEmpty();
  EXPECT_FALSE(m.isWorking());
  // This system has no VoiceSpec conversion.
  EXPECT_EQ(m.statusMessage(), "Setup failed: Unable to load SpeechSynthesis VoiceSpec symbols");
  // The rows start unregistered, so a true value here shows that the failed setup still applied
  // the probes. The failure text is written after that refresh, or the count line would cover it.
  EXPECT_TRUE(m.voices()[5].registered);  // refreshed from fresh probes
}

TEST_F(ModelTest, RestoringTheSystemVoiceReportsTheVoiceNowInEffect) {
  allVoicesVisible();
  // The lookup's answer for the requested voice ends in that voice's own identifier, which the
  // restore accepts.
  f.probes.voiceSpecs[kSamantha] = std::string("1\t1886745202\t200\t") + kSamantha;
  f.probes.defaultVoice = kSamantha;
  VoiceRegistryModel& m = makeModel();
  m.restoreAppleDefaultVoice();
  EXPECT_TRUE(m.isWorking());
  EXPECT_EQ(m.statusMessage(), "Restoring Apple default voice\u2026");
  f.time.runUntilEmpty();
  EXPECT_FALSE(m.isWorking());
  EXPECT_EQ(m.statusMessage(), std::string("Restored Apple default voice (") + kSamantha + ").");
  EXPECT_EQ(m.defaultVoiceText(), std::string("System & Spoken Content voice: ") + kSamantha);

  // Now the answer for kSamantha ends in another identifier, so the restore must report a mismatch
  // rather than success.
  f.probes.voiceSpecs[kSamantha] = "1\t5\t6\tcom.other";
  m.restoreAppleDefaultVoice();
  f.time.runUntilEmpty();
  // Only the start of the message is fixed here; the rest may carry further detail.
  EXPECT_TRUE(m.statusMessage().starts_with(
      std::string("Restore failed: VoiceSpec lookup failed to match ") + kSamantha))
      << m.statusMessage();
}

TEST_F(ModelTest, TheTestNotificationRunsTheDesktopToolInTheBackground) {
  VoiceRegistryModel& m = makeModel();
  m.testLiveNotification();
  EXPECT_EQ(m.statusMessage(), "Sending test Notification Center alert\u2026");
  // The tool has not run when the action returns; only the status line has changed.
  EXPECT_TRUE(f.runner.calls().empty());
  f.time.runUntilEmpty();
  ASSERT_EQ(f.runner.calls().size(), 1u);
  EXPECT_EQ(f.runner.calls()[0].path, "/usr/bin/notify-send");
  EXPECT_EQ(f.runner.calls()[0].args, (Strings{"Calendar event: Team Sync", "Starting in 5 minutes"}));
  EXPECT_FALSE(m.isWorking());
  EXPECT_EQ(m.statusMessage(),
            "Sent test notification \u2014 Quorrel speaks it aloud when alerts & Accessibility are "
            "enabled.");
}

TEST_F(ModelTest, SettingsAddressesAreLoggedAndThePermissionIsCheckedAgainASecondLater) {
  VoiceRegistryModel& m = makeModel();
  m.openSpokenContentSettings();
  m.requestAccessibilityPermission();
  EXPECT_EQ(f.logSink->messages(),
            (Strings{"No System Settings on this system; not opening "
                     "x-apple.systempreferences:com.apple.Accessibility-Settings.extension?"
                     "SpokenContent",
                     "No System Settings on this system; not opening "
                     "x-apple.systempreferences:com.apple.preference.security?"
                     "Privacy_Accessibility"}));
  // Trust is granted after the request has returned, so only a later check can see it. At 0.9 s
  // the field is still false, and the check at 1.0 s picks it up without a call to the poll.
  f.accessibility.trusted = true;
  f.time.advance(platform::seconds(0.9));
  EXPECT_FALSE(m.axTrusted());
  f.time.advance(platform::seconds(0.1));
  EXPECT_TRUE(m.axTrusted());
}

}  // namespace
}  // namespace quorrel

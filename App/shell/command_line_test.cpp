/*
 * Tests the one-shot command line against a scripted system: the fixture stands in for the speech
 * libraries, the preferences, the tools and the clock. The helper run puts a program path before
 * the arguments, calls runOneShotCommandLine with string streams and returns status, output and
 * errors as one Outcome. Most tests walk a table of cases with a new fixture for each, so no state
 * passes from one case to the next. They compare the printed text exactly where they can, and then
 * look at the fixture for what was stored and which commands ran. The last test calls
 * parsePhraseOption directly.
 */
#include "App/shell/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "App/system/system_functions.h"
#include "App/system/testing/controller_fixture.h"
#include "base/strings.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::catalogIdentifiers;
using testing::ControllerFixture;
using testing::registeredList;
using Args = std::vector<std::string>;

constexpr char kArvelle[] = "com.tanwhisk.quorrel.provider.arvelle";
constexpr char kTovin[] = "com.tanwhisk.quorrel.provider.tovin";
constexpr char kHalvin[] = "com.tanwhisk.quorrel.provider.halvin";
constexpr char kSamantha[] = "com.apple.voice.compact.en-US.Samantha";
constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";
// Written out in catalog order instead of built from the catalog, so a voice renamed, added or
// moved makes the tests fail.
constexpr char kValidVoices[] = "Valid: arvelle, tovin, linnow, quessa, dorrick, halvin\n";
constexpr char kValidPhrases[] = "Valid: pardon, excuse, attention, alert, app, cycle, random\n";
// A phrase's position here is the index that the fixed modes refer to: "Excuse me!" is 2.
const std::vector<std::string> kFourPhrases = {"Alert!", "Attention!", "Excuse me!", "Pardon me!"};

using Synthesize = std::function<SynthesisResult(const std::string&, const std::string&)>;

struct Outcome {
  // Empty when the application should start, which differs from a status of 0.
  std::optional<int> status;
  std::string out;
  std::string err;
  // Set by the factory itself, so it tells whether the run asked for the services at all.
  bool servicesMade = false;
};

// Runs the command line of `args` (after the program's path) on the
// fixture's controller.
Outcome run(ControllerFixture& f, Args args, Synthesize synthesize = nullptr) {
  // The code under test gets the whole argument list with the program's path in front. `args` is a
  // copy, so the case's own list stays as it was for the failure messages.
  args.insert(args.begin(), "/opt/quorrel/bin/Quorrel");
  std::ostringstream out, err;
  Outcome r;
  r.status = runOneShotCommandLine(
      args,
      [&] {
        r.servicesMade = true;
        // An empty `synthesize` does no harm outside the self-test, the one option that calls it.
        return CommandLineServices{f.controller(), synthesize};
      },
      out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The system as the controller's probes see it: the six voices registered,
// every identifier converting to a VoiceSpec and back, and the
// default voice following what "defaults" writes.
void systemWithNeuralVoices(ControllerFixture& f) {
  f.probes.avVoices = catalogIdentifiers();
  f.probes.nsVoices = catalogIdentifiers();
  for (const std::string& id : catalogIdentifiers()) f.speech.voices.push_back({id, "", "", ""});
  // The fields are return code, creator, id and the identifier that comes back, separated by tabs.
  // The 7 and 8 return in the commands and error texts expected further down.
  for (const std::string& id : catalogIdentifiers()) f.probes.voiceSpecs[id] = "1\t7\t8\t" + id;
  f.probes.voiceSpecs[kSamantha] = std::string("1\t1\t2\t") + kSamantha;
  f.probes.defaultVoice = kSamantha;
  f.onTool = [&f](const platform::ProcessCall& call) {
    // The path is checked first because other tools may have fewer arguments, and at() throws
    // beyond the end. In "write <domain> SelectedVoiceName -string <name>" the key is argument 2
    // and the name argument 4, counted from 0.
    if (call.path != "/usr/bin/defaults" || call.args.at(2) != "SelectedVoiceName") return;
    const std::string& name = call.args.at(4);
    // A name that is neither Samantha nor in the catalog leaves the default voice empty, so a
    // wrong name written by the controller shows up as a failed switch.
    f.probes.defaultVoice = name == "Samantha" ? kSamantha : "";
    for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
      if (item.displayName == name) f.probes.defaultVoice = item.identifier;
    }
  };
}

// Empty while the flag has not been written, which lets a test tell an untouched switch from one
// turned off.
std::optional<bool> alertsSwitch(ControllerFixture& f) {
  return platform::boolValue(f.prefs.copyValue("TalkingAlertsSpeakTextFlag", kGeneral));
}

TEST(CommandLine, WithoutAOneShotOptionTheApplicationStarts) {
  // Unknown options, a known one in the wrong case, and options that lack their value all count as
  // no request.
  const Args cases[] = {
      {},
      {"--monitor-alerts"},
      {"--bogus", "-x", "set-default"},
      {"--Probe-AV-Voices"},
      {"--probe-voice-spec"},  // without its identifier
      {"--monitor-alerts", "--phrase"},
  };
  for (const Args& args : cases) {
    ControllerFixture f;
    const Outcome r = run(f, args);
    const std::string shown = base::joined(args, " ");
    EXPECT_EQ(r.status, std::nullopt) << shown;
    EXPECT_EQ(r.out + r.err, "") << shown;
    // Making the services would already touch the process's event loop and speech system, so a
    // plain start must not ask for them.
    EXPECT_FALSE(r.servicesMade) << shown;
  }
}

// The probes answer from this process and never start one; the first of
// them ends the process before any setting is touched.
TEST(CommandLine, ProbesPrintWhatThisProcessSees) {
  const auto conversion = [](ControllerFixture& f) {
    // Both lambdas capture nothing, so they can be installed as plain functions in place of the
    // library's own.
    f.speechLibrary->set<system_functions::MakeVoiceSpecForIdentifierString>(
        "MakeVoiceSpecForIdentifierString", [](const char*, VoiceSpec* spec) -> int32_t {
          *spec = {0x80000001u, 0xFFFFFFFEu};
          // A negative code does not suppress the rest of the line: the identifier is still
          // converted back and printed.
          return -3;
        });
    f.speechLibrary->set<system_functions::CopyIdentifierStringForVoiceSpec>(
        "CopyIdentifierStringForVoiceSpec", [](const VoiceSpec*) { return strdup(kTovin); });
  };
  const auto voices = [](ControllerFixture& f) {
    // Registered with halvin before arvelle and with a voice from outside the catalog. The
    // expected output has arvelle first and no Samantha.
    f.speech.voices = {{kSamantha, "", "", ""}, {kHalvin, "", "", ""}, {kArvelle, "", "", ""}};
    // Out of alphabetical order on purpose: the probe prints this list in the order given.
    f.speech.legacy = std::vector<std::string>{"b.voice", "a.voice"};
    f.speech.defaultVoice = kHalvin;
  };
  const struct {
    Args args;
    // Null stands for a system with nothing registered, where the probes print no line or zeros
    // and still succeed.
    std::function<void(ControllerFixture&)> setup;
    std::string out;
  } cases[] = {
      {{"--probe-av-voices"}, voices, std::string(kArvelle) + "\n" + kHalvin + "\n"},
      {{"--probe-av-voices"}, nullptr, ""},
      {{"--probe-av-voices", "--set-default", "tovin", "--enable-alerts"},
       voices,
       std::string(kArvelle) + "\n" + kHalvin + "\n"},
      {{"--probe-ns-voices"}, voices, "b.voice\na.voice\n"},
      {{"--probe-default-voice"}, voices, std::string(kHalvin) + "\n"},
      {{"--probe-default-voice"}, nullptr, ""},
      {{"--probe-voice-spec", kTovin},
       conversion,
       std::string("-3\t2147483649\t4294967294\t") + kTovin + "\n"},
      {{"--probe-voice-spec", kTovin}, nullptr, "0\t0\t0\t-\n"},
      {{"--probe-default-voice", "--probe-ns-voices", "--probe-av-voices"},
       voices,
       std::string(kArvelle) + "\n" + kHalvin + "\n"},
      {{"--probe-voice-spec", kTovin, "--probe-default-voice"},
       voices,
       std::string(kHalvin) + "\n"},
      {{"--register-and-quit", "--probe-voice-spec", "x"}, nullptr, "0\t0\t0\t-\n"},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    // Calling an empty std::function throws, so a case without a setup is skipped here.
    if (c.setup) c.setup(f);
    const Outcome r = run(f, c.args);
    const std::string shown = base::joined(c.args, " ");
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, "") << shown;
    // No command ran, not even in the case that also asks for "--register-and-quit": a probe goes
    // before the settings.
    EXPECT_EQ(f.commands(), testing::Strings{}) << shown;
    // Still unwritten, although one of the cases also passes "--enable-alerts".
    EXPECT_EQ(alertsSwitch(f), std::nullopt) << shown;
  }
}

// A probe over a registry that cannot be read answers as a failed setting
// does, with the file and the reason, not with a list of nothing.
TEST(CommandLine, AProbeOfARegistryThatCannotBeReadFails) {
  for (const Args& args : {Args{"--probe-av-voices"}, Args{"--probe-ns-voices"},
                           Args{"--probe-default-voice"}, Args{"--probe-voice-spec", kTovin},
                           Args{"--probe-av-voices", "--enable-alerts"}}) {
    ControllerFixture f;
    // With voices present, a probe that ignored the unreadable registry would print a name, and
    // the check for empty output would catch it.
    f.speech.voices = {{kSamantha, "", "", ""}, {kTovin, "", "", ""}};
    f.speech.unreadableRegistry =
        platform::SaveError{"/home/u/registry.plist", "not a regular file", "read"};
    const Outcome r = run(f, args);
    const std::string shown = base::joined(args, " ");
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, "ERROR: could not read /home/u/registry.plist: not a regular file\n") << shown;
    EXPECT_EQ(f.commands(), testing::Strings{}) << shown;
    // The last case also asks for the alerts; the failed probe must end the run before that
    // setting.
    EXPECT_EQ(alertsSwitch(f), std::nullopt) << shown;
  }
}

TEST(CommandLine, RegisterAndQuitPrintsTheVoicesAndFailsBelowSixWithTheDiagnostics) {
  ControllerFixture registered;
  systemWithNeuralVoices(registered);
  // The registration succeeds, so the run goes on and the second setting prints its line after the
  // first.
  Outcome r = run(registered, {"--register-and-quit", "--enable-alerts"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "REGISTERED_VOICES=6 " + registeredList() + "\nTALKING_ALERTS_ENABLED=true\n");
  EXPECT_EQ(r.err, "");

  // Nothing comes up within the 15 s.
  ControllerFixture none;
  // Time is read from the fixture's clock, against which the wait is measured below.
  const platform::MonoTime start = none.time.now();
  r = run(none, {"--register-and-quit", "--enable-alerts"});
  EXPECT_EQ(r.status, 1);
  // The blank before the line end is what remains when the list of identifiers is empty.
  EXPECT_EQ(r.out, "REGISTERED_VOICES=0 \n");
  // No ERROR line comes first, because no tool reported a failure; there were only too few voices.
  EXPECT_EQ(
      r.err,
      "DIAGNOSTICS:\nspctl: \npluginkit(AudioUnit):\n\nNSSpeechSynthesizer neural matches: \n");
  // The wait must use up its whole 15 seconds, and may run over by less than one.
  EXPECT_GE(none.secondsSince(start), 15.0);
  EXPECT_LT(none.secondsSince(start), 16.0);
  // The failed registration stopped the run before "--enable-alerts" was reached.
  EXPECT_EQ(alertsSwitch(none), std::nullopt);
}

TEST(CommandLine, SetDefaultTakesTheFirstCatalogRowOfTheLowerCasedName) {
  const std::string unknown = "Unknown voice '";
  // The cases cover a missing value, which means arvelle, names and identifiers in mixed case,
  // names that stay unknown, and an option given twice, where the first value counts.
  const struct {
    Args args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"--set-default"}, std::string("DEFAULT_VOICE=") + kArvelle + "\n", "", 0},
      {{"--set-default", "ToViN"}, std::string("DEFAULT_VOICE=") + kTovin + "\n", "", 0},
      {{"--set-default", "COM.TanWhisk.Quorrel.Provider.TOVIN"},
       std::string("DEFAULT_VOICE=") + kTovin + "\n",
       "",
       0},
      {{"--set-default", "Nobody"}, "", unknown + "nobody'. " + kValidVoices, 2},
      {{"--set-default", "Tovin (Neural)"}, "", unknown + "tovin (neural)'. " + kValidVoices, 2},
      {{"--set-default", " tovin"}, "", unknown + " tovin'. " + kValidVoices, 2},
      // The argument after the option is its value, even another option.
      {{"--set-default", "--restore-default"},
       "",
       unknown + "--restore-default'. " + kValidVoices,
       2},
      {{"--set-default", "halvin", "--set-default", "tovin"},
       std::string("DEFAULT_VOICE=") + kHalvin + "\n",
       "",
       0},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    systemWithNeuralVoices(f);
    const Outcome r = run(f, c.args);
    const std::string shown = base::joined(c.args, " ");
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    if (c.status == 2) {
      // An unknown name is turned down before the controller is asked, so no tool may have run.
      EXPECT_EQ(f.commands(), testing::Strings{}) << shown;
    }
  }
}

TEST(CommandLine, AFailedVoiceChangeEndsTheRunWithItsDescription) {
  ControllerFixture f;
  systemWithNeuralVoices(f);
  // The return code still says 1, so the failure has to come from the missing identifier and not
  // from the code.
  f.probes.voiceSpecs[kTovin] = "1\t7\t8\t-";  // no identifier comes back
  Outcome r = run(f, {"--set-default", "tovin", "--enable-alerts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the beginning is compared, since the description goes on after this first line.
  EXPECT_TRUE(r.err.starts_with("ERROR: VoiceSpec lookup failed to match " + std::string(kTovin) +
                                " (rc=1, creator=7, id=8, roundTrip=nil).\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The voice change comes before the alerts, so its failure leaves the switch unwritten.
  EXPECT_EQ(alertsSwitch(f), std::nullopt);

  // The default voice does not follow what is written.
  f.onTool = nullptr;
  f.probes.defaultVoice = kTovin;
  r = run(f, {"--restore-default", "--enable-alerts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("ERROR: NSSpeechSynthesizer.defaultVoice did not switch to ") +
                       kSamantha + " (current: " + kTovin + ")\n");
  EXPECT_EQ(alertsSwitch(f), std::nullopt);
}

TEST(CommandLine, RestoreDefaultAppliesTheSystemVoiceAndClearsTheAlertVoice) {
  ControllerFixture f;
  systemWithNeuralVoices(f);
  // Nonzero numbers to begin with, so that the zeros checked at the end can only come from the
  // restore.
  f.prefs.setValue("TalkingAlertsSelectedVoiceCreator", int64_t{7}, kGeneral);
  f.prefs.setValue("TalkingAlertsSelectedVoiceID", int64_t{8}, kGeneral);
  const Outcome r = run(f, {"--restore-default"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("DEFAULT_VOICE=") + kSamantha + "\n");
  EXPECT_EQ(r.err, "");
  // Exactly one write of the name: a second one would fail the test as surely as none.
  EXPECT_EQ(f.countRuns("/usr/bin/defaults write com.apple.speech.voice.prefs SelectedVoiceName "
                        "-string Samantha"),
            1);
  for (const char* key : {"TalkingAlertsSelectedVoiceCreator", "TalkingAlertsSelectedVoiceID"}) {
    // Cleared means that the number 0 is stored, not that the key is gone.
    EXPECT_EQ(platform::exactInt32Value(f.prefs.copyValue(key, kGeneral)), 0) << key;
  }
}

TEST(CommandLine, AlertSwitchWritesTheFlagAndRestartsTheAgent) {
  // With both options the alerts end up on, though "--disable-alerts" stands first: enabling wins
  // by rule, not by position.
  const struct {
    Args args;
    bool enabled;
  } cases[] = {
      {{"--enable-alerts"}, true},
      {{"--disable-alerts"}, false},
      {{"--disable-alerts", "--enable-alerts"}, true},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    const Outcome r = run(f, c.args);
    const std::string shown = base::joined(c.args, " ");
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_EQ(r.out, std::string("TALKING_ALERTS_ENABLED=") + (c.enabled ? "true" : "false") + "\n")
        << shown;
    // Compares with an optional, so a flag that was not written fails the case that expects false
    // as well.
    EXPECT_EQ(alertsSwitch(f), c.enabled) << shown;
    EXPECT_EQ(f.countRuns("/usr/bin/killall com.apple.speech.speechsynthesisd"), 1) << shown;
    // Only the command line restarts the agent.
    EXPECT_EQ(f.countRuns("/bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts"), 1)
        << shown;
    // The agent's file is the lasting trace of the switch: it has to exist after enabling and be
    // absent after disabling.
    EXPECT_EQ(std::filesystem::exists(f.controller().alertsLaunchAgentPath()), c.enabled) << shown;
  }
}

// A setting that cannot be stored ends the run with status 1 and an ERROR
// line naming the file and the system's reason; nothing is announced or
// restarted after it.
TEST(CommandLine, ASettingThatCannotBeStoredEndsTheRunWithTheFileAndTheReason) {
  // The same error serves the switch, the phrase and the alert voice, because all three are stored
  // in this one preferences file.
  const platform::SaveError full{"/home/u/.config/quorrel/preferences/" + std::string(kGeneral) +
                                     ".plist",
                                 "No space left on device"};
  const std::string fullLine = "ERROR: " + full.message() + "\n";
  // Errors of the tools reach the command line as text, so they are written out here instead of
  // being made from a SaveError.
  const std::string voicePrefsFull =
      "could not save /home/u/.config/quorrel/preferences/com.apple.speech.voice.prefs.plist: "
      "No space left on device";
  const std::string registryFull =
      "could not save /home/u/.local/share/quorrel/speech-system/registry.plist: "
      "Read-only file system";
  // The key has to equal the whole command line that the controller runs. Its 7 is the creator
  // that systemWithNeuralVoices gives the voices.
  const std::string writeName =
      "/usr/bin/defaults write com.apple.speech.voice.prefs SelectedVoiceCreator -int 7";
  using Expected = std::function<std::string(ControllerFixture&)>;
  // A function of the fixture instead of a string, because in one case the expected text holds a
  // path that only the fixture's controller knows.
  const Expected noSpace = [&](ControllerFixture&) { return fullLine; };
  const struct {
    const char* name;
    Args args;
    std::function<void(ControllerFixture&)> breakIt;
    Expected err;
  } cases[] = {
      {"switch on", {"--enable-alerts"},
       [&](ControllerFixture& f) { f.prefs.failSaves(kGeneral, full); }, noSpace},
      {"switch off", {"--disable-alerts"},
       [&](ControllerFixture& f) { f.prefs.failSaves(kGeneral, full); }, noSpace},
      {"phrase", {"--phrase", "2"},
       [&](ControllerFixture& f) { f.prefs.failSaves(kGeneral, full); }, noSpace},
      {"alert voice", {"--set-default", "tovin"},
       [&](ControllerFixture& f) { f.prefs.failSaves(kGeneral, full); }, noSpace},
      {"voice preferences", {"--set-default", "tovin"},
       [&](ControllerFixture& f) { f.tools[writeName] = {1, voicePrefsFull}; },
       [&](ControllerFixture&) { return "ERROR: " + voicePrefsFull + "\n"; }},
      {"a folder where the unit belongs", {"--enable-alerts"},
       [](ControllerFixture& f) {
         // A directory at the file's own path makes the write fail with a reason from the real
         // file system.
         std::filesystem::create_directories(f.controller().alertsLaunchAgentPath());
       },
       [](ControllerFixture& f) {
         return "ERROR: could not save " + f.controller().alertsLaunchAgentPath().string() +
                ": Is a directory\n";
       }},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    // The working system is set up first and broken second, so the one fault of the case is the
    // only cause of failure.
    systemWithNeuralVoices(f);
    c.breakIt(f);
    const Outcome r = run(f, c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    // The result line is printed only after a successful save, so a failed setting must leave the
    // output empty.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err(f)) << c.name;
    // The agent must not be restarted on settings that were not stored.
    EXPECT_EQ(f.countRuns("/bin/launchctl bootout gui/1000/com.tanwhisk.quorrel.alerts"), 0)
        << c.name;
  }

  // A registration tool that cannot store the registration says so first.
  ControllerFixture f;
  // The pair is the tool's exit status and its error text. This fixture has no voices registered,
  // so the count stays below six and the tool's failure is printed ahead of the diagnostics.
  f.tools["/usr/bin/pluginkit -a " + f.extensionBundle()] = {1, registryFull};
  const Outcome r = run(f, {"--register-and-quit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("ERROR: " + registryFull + "\nDIAGNOSTICS:\n")) << r.err;
}

TEST(CommandLine, PhraseSetsTheModeOrFailsWithThePhraseAsGiven) {
  const struct {
    Args args;
    std::string out;
    std::string err;
    int status;
    // Empty when the run must store nothing, as for an unknown phrase.
    std::optional<TalkingAlertsPhraseMode> stored;
  } cases[] = {
      {{"--phrase", " PaRdOn Me! "},
       "TALKING_ALERTS_PHRASE=fixed:3\n",
       "",
       0,
       TalkingAlertsPhraseMode::fixedPhrase(3)},
      {{"--phrase", "2"},
       "TALKING_ALERTS_PHRASE=fixed:2\n",
       "",
       0,
       TalkingAlertsPhraseMode::fixedPhrase(2)},
      {{"--phrase", "rotate"},
       "TALKING_ALERTS_PHRASE=cycle\n",
       "",
       0,
       TalkingAlertsPhraseMode::cycleList()},
      {{"--phrase", "app", "--phrase", "random"},
       "TALKING_ALERTS_PHRASE=appName\n",
       "",
       0,
       TalkingAlertsPhraseMode::appName()},
      {{"--phrase", "7"}, "", "Unknown phrase '7'. " + std::string(kValidPhrases), 2, std::nullopt},
      {{"--phrase", " Nope "},
       "",
       "Unknown phrase ' Nope '. " + std::string(kValidPhrases),
       2,
       std::nullopt},
      {{"--enable-alerts", "--phrase", "--bogus"},
       "TALKING_ALERTS_ENABLED=true\n",
       "Unknown phrase '--bogus'. " + std::string(kValidPhrases),
       2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    const Outcome r = run(f, c.args);
    const std::string shown = base::joined(c.args, " ");
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    // The error repeats the value with its blanks and capitals, as in ' Nope ', although the
    // lookup used the trimmed and lowered form.
    EXPECT_EQ(r.err, c.err) << shown;
    // The presence of this key tells whether a mode was stored at all; the mode itself is compared
    // below, and only for the cases that store one.
    const bool strategyWritten =
        f.prefs.copyValue("TalkingAlertsSpeakPhraseFlag", kGeneral).has_value();
    EXPECT_EQ(strategyWritten, c.stored.has_value()) << shown;
    if (c.stored) {
      // Read back through the controller, so the test covers the stored form as well as the
      // printed one.
      EXPECT_EQ(f.controller().readTalkingAlertsSettings().phraseMode, *c.stored) << shown;
    }
  }
}

TEST(CommandLine, SettingsActInTheirOwnOrderWhateverTheOrderGiven) {
  ControllerFixture f;
  systemWithNeuralVoices(f);
  // The options are given in reverse of the order in which they act.
  const Outcome r = run(f, {"--phrase", "alert", "--disable-alerts", "--restore-default",
                            "--set-default", "tovin", "--register-and-quit"});
  EXPECT_EQ(r.status, 0);
  // Both voice settings print a line, first tovin and then Samantha, so the restore has the last
  // word.
  EXPECT_EQ(r.out, "REGISTERED_VOICES=6 " + registeredList() + "\n" + "DEFAULT_VOICE=" + kTovin +
                       "\nDEFAULT_VOICE=" + kSamantha + "\n" +
                       "TALKING_ALERTS_ENABLED=false\nTALKING_ALERTS_PHRASE=fixed:0\n");
  EXPECT_EQ(r.err, "");
}

// The self-test over a scripted speech service: voice i answers with
// 12001 samples of (i + 1) / 8, and its RMS, unless a case changes it.
TEST(CommandLine, SelfTestPrintsEveryVoiceAndPassesOnlyOnSixDistinctGoodResults) {
  // The digests are fixed values because the samples are: each level is a multiple of 1/8, which a
  // float holds exactly. Voice 0 gets 1/8 = 0.1250 and voice 3 gets 4/8 = 0.5000.
  const std::string passingLines =
      "VOICE=arvelle samples=12001 rms=0.1250 sha256=66d58047c9ae\n"
      "VOICE=tovin samples=12001 rms=0.2500 sha256=6a77230d335f\n"
      "VOICE=linnow samples=12001 rms=0.3750 sha256=9b89fd676b33\n"
      "VOICE=quessa samples=12001 rms=0.5000 sha256=86458e19f5b4\n"
      "VOICE=dorrick samples=12001 rms=0.6250 sha256=6ce73adaf373\n"
      "VOICE=halvin samples=12001 rms=0.7500 sha256=07d8cbccca2a\n";
  using Results = std::map<std::string, SynthesisResult>;
  // `distinct` counts different digests, not good voices: a voice that is too short or too quiet
  // still gives 6, two equal voices give 5, and six empty results give 1.
  const auto failure = [](int distinct) {
    return "ERROR: Direct speech validation failed (distinct_hashes=" + std::to_string(distinct) +
           "/6)\n";
  };
  const struct {
    std::string name;
    // Changes the good results just before the run; a voice it removes answers with an empty
    // result.
    std::function<void(Results&)> change;
    int status;
    std::string err;
  } cases[] = {
      {"all good", [](Results&) {}, 0, ""},
      {"12000 samples", [](Results& r) { r["quessa"].samples.pop_back(); }, 1, failure(6)},
      {"RMS of 0.05",
       [](Results& r) {
         // Exactly the bound, which is exclusive, so this voice fails.
         r["halvin"].rms = 0.05f;
         // Still unlike the other voices' samples, so six digests remain distinct and only the
         // loudness can fail the run.
         r["halvin"].samples.assign(12001, 0.05f);
       },
       1, failure(6)},
      {"RMS just above 0.05",
       [](Results& r) {
         // The next float above the bound is the smallest value that passes.
         r["halvin"].rms = std::nextafter(0.05f, 1.0f);
         // The same samples as in the case before, so the reported RMS alone decides between
         // failing and passing.
         r["halvin"].samples.assign(12001, 0.05f);
       },
       0, ""},
      {"two alike", [](Results& r) { r["linnow"] = r["tovin"]; }, 1, failure(5)},
      {"no engine", [](Results& r) { r.clear(); }, 1, failure(1)},
  };
  for (const auto& c : cases) {
    Results results;
    for (size_t i = 0; i < kNeuralVoiceCatalog.size(); ++i) {
      const float level = static_cast<float>(i + 1) / 8.0f;
      // The level serves as the RMS too, since samples of one constant positive value have that
      // value as their RMS.
      results[kNeuralVoiceCatalog[i].shortID] = {"", std::vector<float>(12001, level), level,
                                                 false};
    }
    c.change(results);
    std::vector<std::string> asked;
    ControllerFixture f;
    // The other probe and the setting must not act: the self-test is checked before both and ends
    // the run.
    const Outcome r = run(f, {"--test-direct-speech", "--probe-ns-voices", "--enable-alerts"},
                          [&](const std::string& voice, const std::string& text) {
                            asked.push_back(voice + "|" + text);
                            // The service is asked by full identifier, while the results are kept
                            // by shortID: "com.tanwhisk.quorrel.provider.tovin" gives "tovin".
                            const std::string key = voice.substr(voice.rfind('.') + 1);
                            // A missing voice answers with a default result, without samples. The
                            // lookup goes through contains first, because operator[] alone would
                            // insert an entry.
                            return results.contains(key) ? results[key] : SynthesisResult{};
                          });
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    std::istringstream lines(r.out);
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    // Six lines in the failing cases too: the self-test does not stop at the first bad voice.
    EXPECT_EQ(count, 6) << c.name << "\n" << r.out;
    if (c.name == "all good") {
      EXPECT_EQ(r.out, passingLines);
    }
    if (c.name == "no engine") {
      EXPECT_TRUE(r.out.starts_with("VOICE=arvelle samples=0 rms=0.0000 sha256=e3b0c44298fc\n"));
    }
    std::vector<std::string> expected;
    for (const std::string& id : catalogIdentifiers()) {
      expected.push_back(id + "|Pardon me! Quorrel offline test.");
    }
    // Compares the whole sequence, so each voice has to be asked once, in catalog order and with
    // the same text.
    EXPECT_EQ(asked, expected) << c.name;
    EXPECT_EQ(alertsSwitch(f), std::nullopt) << c.name;
  }
}

TEST(ParsePhraseOption, NamesKindsPhrasesAndIndexes) {
  using Mode = TalkingAlertsPhraseMode;
  // The phrases stand at other places than in the system's list: "alert" is found at 3, where its
  // fallback is 0, and "pardon" at 2, where its fallback is 3. No phrase begins with "excuse", so
  // that word has to use its fallback, 2.
  const std::vector<std::string> custom = {"Hey there", "ATTENTION please", "Pardon the noise",
                                           "Alert: new mail"};
  const struct {
    std::string spec;
    // Separate for each case, because an index is valid only within its own list: "0" names a
    // phrase among four and nothing in an empty list.
    std::vector<std::string> phrases;
    std::optional<Mode> mode;
  } cases[] = {
      {"app", kFourPhrases, Mode::appName()},
      {" APPLICATION\n", kFourPhrases, Mode::appName()},
      {"AppName", kFourPhrases, Mode::appName()},
      {"next", kFourPhrases, Mode::cycleList()},
      {"Cycle", kFourPhrases, Mode::cycleList()},
      {"\tRANDOM\u2029", kFourPhrases, Mode::randomList()},
      {"alert!", kFourPhrases, Mode::fixedPhrase(0)},
      {"attention", kFourPhrases, Mode::fixedPhrase(1)},
      {"Excuse Me", kFourPhrases, Mode::fixedPhrase(2)},
      {" PaRdOn Me! ", kFourPhrases, Mode::fixedPhrase(3)},
      // The first phrase that begins with the word, in any case.
      {"attention!", custom, Mode::fixedPhrase(1)},
      {"pardon", custom, Mode::fixedPhrase(2)},
      {"alert", custom, Mode::fixedPhrase(3)},
      // Else the word's place in the system's own list, whatever the list.
      {"excuse me!", custom, Mode::fixedPhrase(2)},
      {"pardon me", {"Hey"}, Mode::fixedPhrase(3)},
      {"pardon me", {}, Mode::fixedPhrase(3)},
      // Indexes of the list.
      {"0", kFourPhrases, Mode::fixedPhrase(0)},
      {" 3 ", kFourPhrases, Mode::fixedPhrase(3)},
      {"+2", kFourPhrases, Mode::fixedPhrase(2)},
      {"4", kFourPhrases, std::nullopt},
      {"7", kFourPhrases, std::nullopt},
      {"-1", kFourPhrases, std::nullopt},
      {"0", {}, std::nullopt},
      {"1.0", kFourPhrases, std::nullopt},
      {"0x1", kFourPhrases, std::nullopt},
      {"99999999999999999999", kFourPhrases, std::nullopt},
      // Nothing else.
      {"", kFourPhrases, std::nullopt},
      {"pardon me!!", kFourPhrases, std::nullopt},
      {"excuse-me", kFourPhrases, std::nullopt},
      {"apps", kFourPhrases, std::nullopt},
      {"\xff", kFourPhrases, std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the message make blanks at either end of the value visible.
    EXPECT_EQ(parsePhraseOption(c.spec, c.phrases), c.mode) << "'" << c.spec << "'";
  }
}

}  // namespace
}  // namespace quorrel

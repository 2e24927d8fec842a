/*
 * Checks how a voice becomes the system's default: finding its creator and id, registering it when
 * the system does not show it yet, and writing it to the preferences. ControllerFixture answers
 * the probe processes and tools from tables and logs what the controller runs, posts and sets. A
 * lookup asks the probe first and turns to the speech library's functions, faked here by makeSpec
 * and identifierOf, when that answer is unusable. Failures are told apart by code: 10 not
 * registered yet, 11 no conversion available, 12 no match, 13 registration incomplete, 14 default
 * voice unchanged, 15 registration not stored.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "App/system/system_functions.h"
#include "App/system/testing/controller_fixture.h"
#include "platform/testing/symbol_table.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::catalogIdentifiers;
using testing::ControllerFixture;
using testing::Strings;

constexpr char kTovin[] = "com.tanwhisk.quorrel.provider.tovin";
constexpr char kSamantha[] = "com.apple.voice.compact.en-US.Samantha";
constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";
constexpr char kVoicePrefs[] = "com.apple.speech.voice.prefs";

// Tied to the catalog's order: the tests expect kTovin back from this entry, so moving it in the
// catalog breaks them.
const VoiceCatalogItem& tovin() { return kNeuralVoiceCatalog[1]; }

// The system's VoiceSpec conversion, as the library would give it.
int gConversions = 0;
// Returns 0 and leaves the spec untouched for "unknown". Other identifiers get one fixed pair with
// both top bits set, so a signed reading would show up in the error texts, and the result -3, so a
// negative return has to count as found.
int32_t makeSpec(const char* identifier, VoiceSpec* spec) {
  ++gConversions;
  if (std::strcmp(identifier, "unknown") == 0) return 0;
  *spec = {0x80000001u, 0xFFFFFFFEu};
  return -3;
}
// The answer depends on the id alone: 0xFFFFFFFE gives kTovin whatever identifier makeSpec was
// asked for, which is how a differing round trip is produced. The string comes from malloc and is
// not kept here, so it belongs to the caller.
char* identifierOf(const VoiceSpec* spec) {
  if (spec->creator == 0) return nullptr;
  const char* id = spec->id == 0xFFFFFFFEu ? kTovin : "other";
  char* out = static_cast<char*>(std::malloc(std::strlen(id) + 1));
  std::strcpy(out, id);
  return out;
}

class DefaultVoiceTest : public ::testing::Test {
 protected:
  // The count is a global and would carry over between tests without this reset. The two tool
  // answers are the ones diagnostics() expects to find inside the error texts.
  DefaultVoiceTest() {
    gConversions = 0;
    f.tools["/usr/sbin/spctl -a -vvv -t exec " + f.appBundle()] = {0, "accepted"};
    f.tools["/usr/bin/pluginkit -m -v -p com.apple.AudioUnit"] = {0, "plugins"};
  }
  SystemVoiceController& c() { return f.controller(); }
  // Until a test calls this, a lookup that cannot use the probe's answer fails with code 11.
  void withConversion() {
    f.speechLibrary->set<system_functions::MakeVoiceSpecForIdentifierString>(
        "MakeVoiceSpecForIdentifierString", makeSpec);
    f.speechLibrary->set<system_functions::CopyIdentifierStringForVoiceSpec>(
        "CopyIdentifierStringForVoiceSpec", identifierOf);
  }
  void allVisible() {
    f.probes.avVoices = catalogIdentifiers();
    f.probes.nsVoices = catalogIdentifiers();
    for (const std::string& id : catalogIdentifiers()) f.speech.voices.push_back({id, "", "", ""});
  }
  // The tail shared by the texts of codes 10, 12 and 13. The argument is what the NS voice list
  // contributes, empty when it holds no matching voice.
  std::string diagnostics(const std::string& neural = "") {
    return "spctl: accepted\npluginkit(AudioUnit):\nplugins\nNSSpeechSynthesizer neural matches: " +
           neural;
  }

  ControllerFixture f;
};

// A probe answer is the return code, creator, id and round-trip identifier, separated by tabs. It
// gives a spec when code and creator are not 0 and the round trip equals the identifier asked for.
TEST_F(DefaultVoiceTest, TheProbesVoiceSpecDecidesUnlessItIsUnusable) {
  struct Case {
    std::string printed;
    std::optional<VoiceSpec> spec;
    int code;  // when there is no spec
  };
  const std::string id = kTovin;
  // The second case sits on the edges: code -1 is accepted, 4294967295 still fits the unsigned
  // 32-bit creator, and a fifth field is ignored. One step beyond, 2147483648 as a code or
  // 4294967296 as a creator makes the whole answer unusable (11) instead of a mismatch (12).
  const Case cases[] = {
      {"1\t1886745202\t200\t" + id, VoiceSpec{1886745202, 200}, 0},
      {"-1\t4294967295\t2147483648\t" + id + "\textra", VoiceSpec{0xFFFFFFFFu, 0x80000000u}, 0},
      // Usable answers that do not match.
      {"1\t5\t6\t-", std::nullopt, 12},
      {"1\t5\t6\tcom.other", std::nullopt, 12},
      {"0\t5\t6\t" + id, std::nullopt, 12},
      {"1\t0\t6\t" + id, std::nullopt, 12},
      // Unusable answers: the conversion in this process, missing here.
      {"1\t5\t6", std::nullopt, 11},
      {"x\t5\t6\t" + id, std::nullopt, 11},
      {"1\t-5\t6\t" + id, std::nullopt, 11},
      {"2147483648\t5\t6\t" + id, std::nullopt, 11},
      {"1\t4294967296\t6\t" + id, std::nullopt, 11},
      {"", std::nullopt, 11},
  };
  for (const Case& k : cases) {
    f.probes.voiceSpecs[id] = k.printed;
    // With false the voice lists are not consulted, so the printed answer alone decides the
    // result.
    const auto r = c().verifiedVoiceSpec(id, false);
    if (k.spec) {
      ASSERT_TRUE(r.ok()) << k.printed << ": " << r.error().localizedDescription;
      EXPECT_EQ(*r, *k.spec);
    } else {
      ASSERT_FALSE(r.ok()) << k.printed;
      EXPECT_EQ(r.error().code, k.code) << k.printed;
      EXPECT_EQ(r.error().domain, "com.tanwhisk.quorrel");
    }
  }
  // The probe has to be the first process run; a failed lookup runs the diagnostic tools only
  // after it.
  EXPECT_EQ(f.runner.calls().at(0).args, (Strings{"--probe-voice-spec", id}));
  EXPECT_EQ(f.runner.calls().at(0).timeout, platform::seconds(6));
}

TEST_F(DefaultVoiceTest, ErrorTextsNameWhatWasSeen) {
  f.probes.voiceSpecs[kTovin] = "1\t5\t6\t-";
  EXPECT_EQ(c().verifiedVoiceSpec(kTovin, false).error().localizedDescription,
            std::string("VoiceSpec lookup failed to match ") + kTovin +
                " (rc=1, creator=5, id=6, roundTrip=nil).\n" + diagnostics());

  f.probes.voiceSpecs[kTovin] = "bad";
  EXPECT_EQ(c().verifiedVoiceSpec(kTovin, false).error(),
            (SystemVoiceError{"com.tanwhisk.quorrel", 11,
                              "Unable to load SpeechSynthesis VoiceSpec symbols"}));

  // The conversion of this process, with a round trip that differs.
  withConversion();
  // A probe that exits with 1 gives no answer, which hands the decision to the functions set just
  // above.
  f.probes.status = 1;
  // The return code is printed signed and the pair unsigned: 0x80000001 reads 2147483649 and
  // 0xFFFFFFFE reads 4294967294. The fake's round trip is kTovin, which differs from
  // com.other.voice and so causes the failure.
  EXPECT_EQ(c().verifiedVoiceSpec("com.other.voice", false).error().localizedDescription,
            "VoiceSpec lookup failed to match com.other.voice (rc=-3, creator=2147483649, "
            "id=4294967294, roundTrip=" + std::string(kTovin) + ").\n" + diagnostics());
  // A return of 0 leaves creator and id at zero and the round trip without a value.
  EXPECT_EQ(c().inProcessLookupVoiceSpec("unknown"), (VoiceSpecLookup{0, 0, 0, std::nullopt}));
  const auto spec = c().verifiedVoiceSpec(kTovin, false);
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(*spec, (VoiceSpec{0x80000001u, 0xFFFFFFFEu}));
}

// An answer that can be read but names no voice is final, although the conversion here would have
// succeeded. The same answer with its last field cut off is unusable, and then exactly one
// conversion is made.
TEST_F(DefaultVoiceTest, AProbeAnswerOfNoVoiceMakesNoConversionHere) {
  withConversion();
  f.probes.voiceSpecs[kTovin] = "1\t5\t6\t-";
  EXPECT_EQ(c().verifiedVoiceSpec(kTovin, false).error().code, 12);
  EXPECT_EQ(gConversions, 0);
  f.probes.voiceSpecs[kTovin] = "1\t5\t6";
  EXPECT_TRUE(c().verifiedVoiceSpec(kTovin, false).ok());
  EXPECT_EQ(gConversions, 1);
}

TEST_F(DefaultVoiceTest, TheAvailabilityTestNeedsBothLists) {
  struct Case {
    bool av, ns;
  };
  for (const Case k : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    f.speech.voices = k.av ? std::vector<platform::SpeechVoice>{{kTovin, "", "", ""}}
                           : std::vector<platform::SpeechVoice>{};
    // The missing case holds another voice instead of an empty list. It appears among the neural
    // matches of the text, yet does not make nsOK true, because the identifier has to be the one
    // asked for.
    f.probes.nsVoices = k.ns ? Strings{kTovin} : Strings{"com.tanwhisk.x"};
    const auto r = c().verifiedVoiceSpec(kTovin, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 10);
    EXPECT_EQ(r.error().localizedDescription,
              std::string("Voice ") + kTovin + " is not registered yet (avOK=" +
                  (k.av ? "true" : "false") + ", nsOK=" + (k.ns ? "true" : "false") + ").\n" +
                  diagnostics(k.ns ? kTovin : "com.tanwhisk.x"));
  }
}

TEST_F(DefaultVoiceTest, SetDefaultVoiceAppliesAVisibleVoiceWithoutRegistering) {
  allVisible();
  f.probes.voiceSpecs[kTovin] = "1\t1886745202\t200\t" + std::string(kTovin);
  f.probes.defaultVoice = kTovin;
  // A symbol table with nothing set in it: the spoken-content functions are absent, and setting
  // the default voice still has to succeed.
  f.accessibility = std::make_shared<platform::SymbolTable>();
  const auto r = c().setDefaultVoice(tovin(), true);
  ASSERT_TRUE(r.ok()) << r.error().localizedDescription;
  EXPECT_EQ(*r, kTovin);
  // Even a plain sync of the alerts agent runs launchctl to remove the former one, so the absence
  // of launchctl shows that the agent is left alone entirely.
  for (const std::string& run : f.commands()) {
    EXPECT_FALSE(run.starts_with("/usr/bin/pluginkit -a")) << run;
    EXPECT_FALSE(run.starts_with("/bin/launchctl")) << run;  // spoken alerts are off
  }
  EXPECT_EQ(f.prefs.copyValue("TalkingAlertsSelectedVoiceCreator", kGeneral),
            PropertyValue(int64_t{1886745202}));
  EXPECT_EQ(f.prefs.copyValue("TalkingAlertsSelectedVoiceID", kGeneral),
            PropertyValue(int64_t{200}));
}

TEST_F(DefaultVoiceTest, SetDefaultVoiceRegistersAndFailsWhenTheVoiceStaysAway) {
  // Two voices are visible and counted as 2 of 6, but neither is Tovin: the second identifier
  // merely begins with Tovin's, so a comparison by prefix would wrongly end the wait.
  f.probes.avVoices = {"com.tanwhisk.quorrel.provider.arvelle", kTovin + std::string("x")};
  const platform::MonoTime start = f.time.now();
  const auto r = c().setDefaultVoice(tovin(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().localizedDescription,
            "Quorrel speech extension registered 2/6 voices.\n" + diagnostics());
  EXPECT_EQ(f.countRuns("/usr/bin/pluginkit -a " + f.extensionBundle()), 1);
  EXPECT_NEAR(f.secondsSince(start), 10.4, 1e-9);  // the 10-second registration wait
  // A failed registration must leave the selected voice as it was, so neither a stored value nor a
  // run of defaults may appear.
  EXPECT_FALSE(f.prefs.copyValue("SelectedVoiceID", kVoicePrefs));
  for (const std::string& run : f.commands()) EXPECT_FALSE(run.starts_with("/usr/bin/defaults"));
}

// A registration that could not be stored fails with what the tool said
// (the file and the reason), not with a count of voices.
TEST_F(DefaultVoiceTest, ARegistrationThatCannotBeStoredFailsNamingTheFile) {
  const std::string failure =
      "could not save /home/u/.local/share/quorrel/speech-system/registry.plist: Permission denied";
  f.tools["/usr/bin/pluginkit -a " + f.extensionBundle()] = {1, failure};
  const auto r = c().setDefaultVoice(tovin(), false);
  ASSERT_FALSE(r.ok());
  // The whole error is compared: the tool's text stands alone, without the diagnostics that follow
  // a count of voices.
  EXPECT_EQ(r.error(), (SystemVoiceError{SystemVoiceError::kDomain, 15, failure}));
  for (const std::string& run : f.commands()) EXPECT_FALSE(run.starts_with("/usr/bin/defaults"));
}

TEST_F(DefaultVoiceTest, SetDefaultVoiceWithAlertsOnRestartsTheMonitorFromTheCommandLine) {
  allVisible();
  f.probes.voiceSpecs[kTovin] = "1\t7\t8\t" + std::string(kTovin);
  f.probes.defaultVoice = kTovin;
  // This flag is what makes setDefaultVoice look after the alerts monitor; the bootstrap below
  // follows because the second argument marks a call from the command line.
  f.prefs.setValue("TalkingAlertsSpeakTextFlag", PropertyValue(true), kGeneral);
  ASSERT_TRUE(c().setDefaultVoice(tovin(), true).ok());
  EXPECT_EQ(f.countRuns("/bin/launchctl bootstrap gui/1000 " + c().alertsLaunchAgentPath().string()),
            1);
  EXPECT_TRUE(std::filesystem::exists(c().alertsLaunchAgentPath()));
}

// A made-up address that is compared and handed through but not dereferenced.
void* gSettings = reinterpret_cast<void*>(0x5e77);
void* sharedSettings() { return gSettings; }
Strings gSpokenContent;
// The library takes a plain function pointer, which cannot capture the fixture, so the calls are
// collected in a global that the test clears first.
void setSpokenContent(void* settings, const char* identifier, const char* language, long source) {
  EXPECT_EQ(settings, gSettings);
  gSpokenContent.push_back(std::string(identifier) + " " + language + " " + std::to_string(source));
}

// The alert voice is written only after the probe has confirmed the new default voice.
// Notifications and the daemon's restart come twice, once after each group of preferences, so that
// both changes are picked up.
TEST_F(DefaultVoiceTest, ApplyWritesThePreferencesThenSetsAlertAndSpokenContentVoices) {
  f.probes.defaultVoice = kTovin;
  f.accessibility = std::make_shared<platform::SymbolTable>();
  f.accessibility->set<system_functions::AXSettingsSharedInstance>("AXSettingsSharedInstance",
                                                                   sharedSettings);
  f.accessibility->set<system_functions::AXSettingsSetSpeechVoiceIdentifierForLanguageSource>(
      "AXSettingsSetSpeechVoiceIdentifierForLanguageSource", setSpokenContent);
  gSpokenContent.clear();
  // The creator 0x80000000 has its top bit set and is written as the signed 32-bit number with the
  // same bits, -2147483648, both through defaults and in the alert preferences.
  const auto r = c().applySystemVoice(kTovin, "Tovin (Neural)", 0x80000000u, 200, false);
  ASSERT_TRUE(r.ok());
  const std::string post1 = "post com.apple.speech.DefaultVoiceChangedNotification";
  const std::string post2 = "post com.apple.speech.synthesis.TalkingAlertsSyncWithPrefsNotification";
  const std::string restart = "run /usr/bin/killall com.apple.speech.speechsynthesisd";
  EXPECT_EQ(f.takeLog(),
            (Strings{"run /usr/bin/defaults write com.apple.speech.voice.prefs SelectedVoiceCreator "
                     "-int -2147483648",
                     "run /usr/bin/defaults write com.apple.speech.voice.prefs SelectedVoiceID -int 200",
                     "run /usr/bin/defaults write com.apple.speech.voice.prefs SelectedVoiceName "
                     "-string Tovin (Neural)",
                     post1, post2, restart, "run " + f.probe("--probe-default-voice"),
                     std::string("set ") + kGeneral + " TalkingAlertsSelectedVoiceCreator",
                     std::string("set ") + kGeneral + " TalkingAlertsSelectedVoiceID",
                     std::string("sync ") + kGeneral, post1, post2, restart}));
  // The voice is set for the regional language and for plain "en", both with source 2.
  EXPECT_EQ(gSpokenContent, (Strings{std::string(kTovin) + " en-US 2", std::string(kTovin) + " en 2"}));
  EXPECT_EQ(f.prefs.copyValue("TalkingAlertsSelectedVoiceCreator", kGeneral),
            PropertyValue(int64_t{-2147483648}));
  EXPECT_EQ(f.runner.calls().at(0).timeout, platform::seconds(10));
}

TEST_F(DefaultVoiceTest, ATopBitIdIsTriedNegativeThenUnsigned) {
  struct Case {
    std::vector<std::string> answers;  // default voice after each candidate, then the re-read
    Strings ids;                       // SelectedVoiceID values written
    std::optional<std::string> error;
  };
  // The id 0xFFFFFFFE is -2 as a signed number. The first case stops there; the second needs the
  // unsigned form and is confirmed by the voice's name instead of its identifier. In the third
  // both fail, and the error quotes "z", read after the two attempts.
  const Case cases[] = {
      {{kTovin}, {"-2"}, std::nullopt},
      {{"Samantha", "Tovin (Neural)"}, {"-2", "4294967294"}, std::nullopt},
      {{"x", "y", "z"}, {"-2", "4294967294"},
       std::string("NSSpeechSynthesizer.defaultVoice did not switch to ") + kTovin +
           " (current: z)"},
  };
  for (const Case& k : cases) {
    // A fixture for each case, so that preferences and recorded calls do not carry over from the
    // case before.
    ControllerFixture g;
    size_t asked = 0;
    g.runner.setHandler([&](const platform::ProcessCall& call) {
      if (call.args.at(0) == "--probe-default-voice") {
        // Once the table is used up its last answer repeats, so a further question does not run
        // past the end.
        return platform::ProcessResult{0, k.answers.at(std::min(asked++, k.answers.size() - 1))};
      }
      return g.answer(call);
    });
    const auto r = g.controller().applySystemVoice(kTovin, "Tovin (Neural)", 1, 0xFFFFFFFEu, true);
    Strings ids;
    for (const platform::ProcessCall& call : g.runner.calls()) {
      // The arguments are "write", the domain, the key, the type and the value, which puts the key
      // at 2 and the value at 4.
      if (call.args.size() == 5 && call.args[2] == "SelectedVoiceID") ids.push_back(call.args[4]);
    }
    EXPECT_EQ(ids, k.ids);
    if (k.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), (SystemVoiceError{"com.tanwhisk.quorrel", 14, *k.error}));
      // Without a confirmed default voice the alert voice stays untouched.
      EXPECT_FALSE(g.prefs.copyValue("TalkingAlertsSelectedVoiceID", kGeneral));
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(g.prefs.copyValue("TalkingAlertsSelectedVoiceID", kGeneral),
                PropertyValue(int64_t{0}));  // reset
    }
  }
}

TEST_F(DefaultVoiceTest, NoDefaultVoiceReadsAsNil) {
  f.speech.defaultVoice.reset();
  // The absent voice is printed as "nil" where a name would otherwise stand.
  const auto r = c().applySystemVoice(kTovin, "Tovin (Neural)", 1, 2, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().localizedDescription,
            std::string("NSSpeechSynthesizer.defaultVoice did not switch to ") + kTovin +
                " (current: nil)");
}

TEST_F(DefaultVoiceTest, RestoringTheSystemVoiceSkipsTheAvailabilityTest) {
  f.probes.voiceSpecs[kSamantha] = "1\t1\t2\t" + std::string(kSamantha);
  f.probes.defaultVoice = "Samantha";  // reported by name
  // A value left from an earlier choice, so that the 0 expected below proves a reset and not a
  // missing write.
  f.prefs.setValue("TalkingAlertsSelectedVoiceCreator", PropertyValue(int64_t{5}), kGeneral);
  const auto spec = c().verifiedVoiceSpec(kSamantha, false);
  ASSERT_TRUE(spec.ok());
  const auto r = c().applySystemVoice(kSamantha, "Samantha", spec->creator, spec->id, true);
  ASSERT_TRUE(r.ok()) << r.error().localizedDescription;
  EXPECT_EQ(f.countRuns(f.probe("--probe-av-voices")) + f.countRuns(f.probe("--probe-ns-voices")),
            0);
  EXPECT_EQ(f.prefs.copyValue("TalkingAlertsSelectedVoiceCreator", kGeneral),
            PropertyValue(int64_t{0}));
  // The stored zeros read back as no alert voice chosen, not as a voice with id 0.
  EXPECT_EQ(c().selectedAlertVoiceID(), std::nullopt);
}

}  // namespace
}  // namespace quorrel

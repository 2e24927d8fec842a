/*
 * Checks the voice catalog, the probes with their in-process fallbacks, and the registration loop
 * with its diagnostics. The tests run a real controller on the fixture's fakes: they set what the
 * probes and tools print, call the controller, then compare its result with the commands and log
 * entries recorded. Time is virtual, so waits of several seconds cost nothing and pass counts can
 * be exact. A test can also change the scripted answers while the controller is running, through
 * onTool or a handler of its own, to imitate voices that appear or vanish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "App/system/testing/controller_fixture.h"
#include "platform/speech_system_tools.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using testing::catalogIdentifiers;
using testing::ControllerFixture;
using testing::Strings;

using platform::tool_paths::kLsregister;
// The command line as the runner records it. It is the first of the three restart commands, so
// counting it counts restarts.
constexpr char kRestartRegistrar[] = "/usr/bin/killall -9 AudioComponentRegistrar";

// Only the identifier is filled in, the one field the in-process lookup reads.
platform::SpeechVoice voice(const std::string& identifier) { return {identifier, "", "", ""}; }

TEST(VoiceCatalog, SixVoicesInTheirOrder) {
  ASSERT_EQ(kNeuralVoiceCatalog.size(), 6u);
  Strings keys;
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
    keys.push_back(item.shortID);
    EXPECT_EQ(item.identifier, "com.tanwhisk.quorrel.provider." + item.shortID);
    EXPECT_TRUE(item.displayName.ends_with(" (Neural)"));
  }
  EXPECT_EQ(keys, (Strings{"arvelle", "tovin", "linnow", "quessa", "dorrick", "halvin"}));
  // The bytes C2 B7 are the UTF-8 form of the U+00B7 in the catalog's source.
  EXPECT_EQ(kNeuralVoiceCatalog[0].summary, "Warm, clear cadence \xC2\xB7 Default alert voice");
  EXPECT_EQ(kNeuralVoiceCatalog[2], (VoiceCatalogItem{"linnow", "Linnow (Neural)",
                                                      "com.tanwhisk.quorrel.provider.linnow",
                                                      "Female",
                                                      "Expressive & natural for longer speech"}));
  // Unequal items could share a hash in principle; this catches a hash that ignores the fields.
  EXPECT_NE(std::hash<VoiceCatalogItem>{}(kNeuralVoiceCatalog[0]),
            std::hash<VoiceCatalogItem>{}(kNeuralVoiceCatalog[1]));
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    // One foreign voice to be filtered out, and two provider voices in unsorted order, so that
    // both the prefix test and the sorting show.
    f.speech.voices = {voice("com.apple.voice.x"), voice("com.tanwhisk.quorrel.provider.tovin"),
                       voice("com.tanwhisk.quorrel.provider.arvelle")};
    // The in-process answers differ from anything the probes print, so each result tells which
    // path it came from.
    f.speech.legacy = Strings{"in.process.voice"};
    f.speech.defaultVoice = "in.process.default";
  }
  SystemVoiceController& c() { return f.controller(); }

  ControllerFixture f;
};

TEST_F(ProbeTest, ListsAreCutAtEveryKindOfLineBreak) {
  // Mixes CR LF, an empty line, a vertical tab and U+2028 (E2 80 A8), with blanks to trim. The
  // space after \x0B is needed: without it the "d" would be read as another hex digit.
  const std::string printed = "b.voice\r\na.voice\r\n\r\n  c.voice \x0B d.voice\xE2\x80\xA8\n";
  f.probes.avVoices = {printed};
  f.probes.nsVoices = {printed};
  // The same output gives a sorted list here and the printed order from availableNSVoices.
  EXPECT_EQ(c().registeredNeuralVoiceIDs(), (Strings{"a.voice", "b.voice", "c.voice", "d.voice"}));
  EXPECT_EQ(c().availableNSVoices(), (Strings{"b.voice", "a.voice", "c.voice", "d.voice"}));
  EXPECT_EQ(f.commands(), (Strings{f.probe("--probe-av-voices"), f.probe("--probe-ns-voices")}));
  EXPECT_EQ(f.runner.calls().at(0).timeout, platform::seconds(6));
}

TEST_F(ProbeTest, ASuccessfulProbeIsBelievedEvenWhenEmptyExceptForTheDefaultVoice) {
  // The in-process voices are set up, so an empty list proves that no fallback took place.
  EXPECT_EQ(c().registeredNeuralVoiceIDs(), Strings{});
  EXPECT_EQ(c().availableNSVoices(), Strings{});
  EXPECT_EQ(c().readSystemDefaultVoiceID(), "in.process.default");
  f.probes.defaultVoice = "printed.default";
  EXPECT_EQ(c().readSystemDefaultVoiceID(), "printed.default");
}

TEST_F(ProbeTest, AFailedOrMissingProbeFallsBackToThisProcess) {
  const Strings inProcessAV{"com.tanwhisk.quorrel.provider.arvelle",
                            "com.tanwhisk.quorrel.provider.tovin"};
  // The last field is the exit status: with 1, the text printed by the probes must be ignored.
  f.probes = {{"printed"}, {"printed"}, "printed", {}, 1};
  EXPECT_EQ(c().registeredNeuralVoiceIDs(), inProcessAV);
  EXPECT_EQ(c().availableNSVoices(), Strings{"in.process.voice"});
  EXPECT_EQ(c().readSystemDefaultVoiceID(), "in.process.default");
  EXPECT_EQ(f.commands().size(), 3u);

  std::filesystem::remove(f.executable());
  // Status 0 again, so that the missing executable is the only reason left for the fallback.
  f.probes.status = 0;
  EXPECT_EQ(c().registeredNeuralVoiceIDs(), inProcessAV);
  EXPECT_EQ(c().availableNSVoices(), Strings{"in.process.voice"});
  EXPECT_EQ(c().readSystemDefaultVoiceID(), "in.process.default");
  EXPECT_EQ(f.commands().size(), 3u);  // nothing more was run
}

TEST_F(ProbeTest, InProcessAnswersWithoutTheOlderInterfaceOrADefaultVoice) {
  f.speech.legacy.reset();
  f.speech.defaultVoice.reset();
  EXPECT_EQ(c().inProcessAvailableNSVoices(), Strings{});
  EXPECT_EQ(c().inProcessReadSystemDefaultVoiceID(), std::nullopt);
  // With no default voice from the speech system, the stored name is handed back as it stands.
  f.prefs.setValue("SelectedVoiceName", PropertyValue("Tovin (Neural)"),
                   "com.apple.speech.voice.prefs");
  EXPECT_EQ(c().inProcessReadSystemDefaultVoiceID(), "Tovin (Neural)");
  EXPECT_GE(f.prefs.synchronizations("com.apple.speech.voice.prefs"), 1);
  // A number under the same key is not a voice name and gives no value.
  f.prefs.setValue("SelectedVoiceName", PropertyValue(int64_t{3}), "com.apple.speech.voice.prefs");
  EXPECT_EQ(c().inProcessReadSystemDefaultVoiceID(), std::nullopt);
}

class RegistrationTest : public ::testing::Test {
 protected:
  SystemVoiceController& c() { return f.controller(); }

  ControllerFixture f;
  // Declared after f because its initializer reads the fixture's clock.
  platform::MonoTime start_ = f.time.now();
};

TEST_F(RegistrationTest, VisibleVoicesNeedNoTools) {
  Strings shuffled = catalogIdentifiers();
  // Reversed input shows that the result is sorted and that the printed order does not affect
  // visibility.
  std::reverse(shuffled.begin(), shuffled.end());
  f.probes.avVoices = shuffled;
  f.probes.nsVoices = shuffled;
  Strings sorted = catalogIdentifiers();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(c().registerExtensionAndWait(15), (RegistrationResult{6, sorted, ""}));
  EXPECT_EQ(f.commands(), (Strings{f.probe("--probe-av-voices"), f.probe("--probe-ns-voices")}));
}

TEST_F(RegistrationTest, AVoiceMissingFromTheOlderListRegistersTheExtension) {
  f.probes.avVoices = catalogIdentifiers();
  f.probes.nsVoices = catalogIdentifiers();
  // The first list stays complete, so the count is 6 from the start and only the older list holds
  // visibility back.
  f.probes.nsVoices.pop_back();
  f.onTool = [&](const platform::ProcessCall& call) {
    // Electing the extension makes the missing voice appear, so the first pass after the settling
    // wait succeeds.
    if (call.args.at(0) == "-e") f.probes.nsVoices = catalogIdentifiers();
  };
  const RegistrationResult r = c().registerExtensionAndWait(15);
  EXPECT_EQ(r.count, 6);
  EXPECT_EQ(r.diagnostics, "");
  const Strings expected{
      "run " + f.probe("--probe-av-voices"),
      "run " + f.probe("--probe-ns-voices"),
      "run " + std::string(kLsregister) + " -f -R -trusted " + f.appBundle(),
      "run /usr/bin/pluginkit -a " + f.extensionBundle(),
      "run /usr/bin/pluginkit -e use -i com.tanwhisk.quorrel.provider",
      "updateSpeechVoices",
      "sleep 0.4",
      "run " + f.probe("--probe-av-voices"),
      "run " + f.probe("--probe-ns-voices")};
  // The whole log is compared: it fixes the order of the tools and shows that no polling wait
  // follows a successful pass.
  EXPECT_EQ(f.takeLog(), expected);
  // Calls 0 and 1 are the first probes; 2 to 4 are the three registration tools.
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(f.runner.calls().at(i).timeout, platform::seconds(10));
}

TEST_F(RegistrationTest, TheRegistrarIsRestartedOnceAfterThreeSecondsWithoutAnyVoice) {
  struct Case {
    double timeout;
    int passes;
    int restarts;
    double waited;
  };
  // Passes are the timeout divided by 0.25, plus one: 5.0 gives 20 waits and 21 passes. The time
  // waited is 0.4 + 20 × 0.25 = 5.4 s.
  const Case cases[] = {
      {0.0, 1, 0, 0.4},            // one pass even without time
      {std::nan(""), 1, 0, 0.4},
      {2.0, 9, 0, 2.4},            // passes at 0, 0.25, ... 2.0
      {5.0, 21, 1, 5.4},           // restarted at 3.0 s, never again
  };
  for (const Case& k : cases) {
    // A fresh fixture for each case, as run counts and virtual time add up over its life.
    ControllerFixture g;
    const platform::MonoTime start = g.time.now();
    const RegistrationResult r = g.controller().registerExtensionAndWait(k.timeout);
    // The extra run is the readiness test made before any tool.
    EXPECT_EQ(g.countRuns(g.probe("--probe-av-voices")), 1 + k.passes) << k.timeout;
    EXPECT_EQ(g.countRuns(kRestartRegistrar), k.restarts) << k.timeout;
    EXPECT_EQ(g.speech.updates, 1 + k.restarts) << k.timeout;
    EXPECT_EQ(r.count, 0);
    // The fakes answer the same way again, so a second collection must give the same text.
    EXPECT_EQ(r.diagnostics, g.controller().collectDiagnostics(g.appBundle()));
    EXPECT_NEAR(g.secondsSince(start), k.waited, 1e-9) << k.timeout;
  }
}

TEST_F(RegistrationTest, TheRestartWaitsForAPassThatSeesNoProviderVoice) {
  // The moment the settling wait ends, from which registerExtensionAndWait counts its three
  // seconds.
  const platform::MonoTime settled = start_ + std::chrono::milliseconds(400);
  f.onTool = [&](const platform::ProcessCall& call) {
    if (call.commandLine() == kRestartRegistrar) {
      EXPECT_NEAR(f.secondsSince(settled), 3.5, 1e-9);
    }
  };
  f.runner.setHandler([&](const platform::ProcessCall& call) {
    // One voice is reported until 3.5 s, so the passes at 3.0 and 3.25 must not restart anything;
    // the pass at 3.5 sees none and does.
    const bool early = f.time.now() - settled < platform::seconds(3.5);
    f.probes.avVoices = early ? Strings{"com.tanwhisk.quorrel.provider.tovin"} : Strings{};
    return f.answer(call);
  });
  const RegistrationResult r = c().registerExtensionAndWait(6.0);
  EXPECT_EQ(f.countRuns(kRestartRegistrar), 1);
  // The diagnostics are compared with themselves, which leaves the count, the identifiers and the
  // absent tool failure to be checked.
  EXPECT_EQ(r, (RegistrationResult{0, {}, r.diagnostics}));
  const Strings runs = f.commands();
  const auto restart = std::find(runs.begin(), runs.end(), kRestartRegistrar);
  ASSERT_NE(restart, runs.end());
  // After the two kills the extension is elected again, in this order.
  EXPECT_EQ(Strings(restart, restart + 3),
            (Strings{kRestartRegistrar, "/usr/bin/killall axassetsd",
                     "/usr/bin/pluginkit -e use -i com.tanwhisk.quorrel.provider"}));
}

TEST_F(RegistrationTest, OnTheMainThreadTheWaitsKeepTheMainLoopTurning) {
  int ticks = 0;
  auto timer = f.time.mainLoop().repeat(platform::seconds(0.1), platform::seconds(0.1),
                                        [&] { ++ticks; });
  RegistrationResult r;
  // Posted so that the call runs inside the main loop, where its waits have to let the timer fire.
  f.time.mainLoop().post([&] { r = c().registerExtensionAndWait(1.0); });
  f.time.runUntilIdle();
  timer->cancel();
  // The waits are 0.4 s and four times 0.25 s, and the timer ticks every 0.1 s.
  EXPECT_EQ(ticks, 14);  // 1.4 s of waiting in steps of the main loop
  EXPECT_EQ(r.count, 0);
  // The fixture logs "sleep" only when its blocking sleep function is used, so no such entry means
  // the loop did the waiting.
  for (const std::string& entry : f.log->entries()) EXPECT_FALSE(entry.starts_with("sleep"));
}

TEST_F(RegistrationTest, DiagnosticsJoinTheToolsOutputAndTheNeuralMatches) {
  // Scripted by the full command line. Status 3 shows that a failing tool's output is still
  // included.
  f.tools["/usr/sbin/spctl -a -vvv -t exec /x/Q"] = {3, "/x/Q: rejected"};
  f.tools["/usr/bin/pluginkit -m -v -p com.apple.AudioUnit"] = {0, "+ one\n- two"};
  // The first and third identifiers match; the capital "T" in the last one keeps it out.
  f.probes.nsVoices = {"com.tanwhisk.quorrel.provider.tovin", "com.apple.x",
                       "org.tanwhisk.other", "com.Tanwhisk.no"};
  EXPECT_EQ(c().collectDiagnostics("/x/Q"),
            "spctl: /x/Q: rejected\npluginkit(AudioUnit):\n+ one\n- two\n"
            "NSSpeechSynthesizer neural matches: com.tanwhisk.quorrel.provider.tovin, "
            "org.tanwhisk.other");
}

}  // namespace
}  // namespace quorrel

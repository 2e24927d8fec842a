#include "platform/speech_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <tuple>

#include "platform/speech_system_tools.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/memory_preferences.h"
#include "platform/testing/run_program.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

// "p<process>-<k>", or the prefix "p<process>-" for k = -1. (Written with
// append: operator+ on a literal trips a false -Wrestrict warning in GCC 12.)
std::string processKey(int process, int k) {
  std::string name("p");
  name.append(std::to_string(process)).append("-");
  return k < 0 ? name : name.append(std::to_string(k));
}

using Args = std::vector<std::string>;
using Strings = std::vector<std::string>;

constexpr char kVoicePrefs[] = "com.apple.speech.voice.prefs";
using tool_paths::kLsregister;

const SpeechVoice kArvelle{"com.example.provider.arvelle", "Arvelle (Neural)", "en-US", "Female"};
const SpeechVoice kTovin{"com.example.provider.tovin", "Tovin (Neural)", "en-US", "Male"};

// Members are built in declaration order, and that order matters: the system takes the folder and
// the preferences, its lister uses voices_ and lister_calls_, and tools_ takes the system, the
// scripted runner and the sink. Keep each one below what it uses.
class StandInSpeechSystemTest : public ::testing::Test {
 protected:
  StandInSpeechSystemTest()
      : system_(state_.path() / "speech-system", prefs_,
                [this](const std::filesystem::path& folder) {
                  // Plays the part of loading a plug-in: it records the folder and returns
                  // whatever voices_ holds at that moment. Assigning voices_ changes what the
                  // provider offers, but the system shows it only after listing again.
                  lister_calls_.push_back(folder.string());
                  return voices_;
                }),
        tools_(inner_, system_, prefs_, Logger("test", "SpeechSystem", sink_)) {}

  ProcessResult run(const std::string& path, const Args& args) {
    return tools_.run(path, args, seconds(5));
  }
  Strings identifiers() {
    Strings ids;
    for (const SpeechVoice& v : system_.speechVoices()) ids.push_back(v.identifier);
    return ids;
  }

  testing::TempDir state_;
  MemoryPreferences prefs_;
  std::vector<SpeechVoice> voices_{kArvelle, kTovin};
  Strings lister_calls_;
  StandInSpeechSystem system_;
  ScriptedProcessRunner inner_;
  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  SpeechSystemToolRunner tools_;
};

// Other tests count from this state: one built-in voice plus the provider's two makes three.
TEST_F(StandInSpeechSystemTest, AFreshSystemHasOnlyItsOwnVoice) {
  const std::string samantha = "com.apple.voice.compact.en-US.Samantha";
  EXPECT_EQ(identifiers(), Strings{samantha});
  EXPECT_EQ(system_.legacyVoiceIdentifiers(), Strings{samantha});
  EXPECT_EQ(system_.legacyDefaultVoice(), samantha);
}

TEST_F(StandInSpeechSystemTest, RegisteredPluginsOfferTheirVoicesToEveryProcess) {
  EXPECT_EQ(run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"}), (ProcessResult{0, ""}));
  EXPECT_EQ(lister_calls_, Strings{"/opt/q/lib/provider"});
  const Strings expected{"com.apple.voice.compact.en-US.Samantha", kArvelle.identifier,
                         kTovin.identifier};
  EXPECT_EQ(identifiers(), expected);
  EXPECT_EQ(system_.speechVoices().at(2), kTovin);

  // Another process reads the same state; registering again lists afresh.
  StandInSpeechSystem other(state_.path() / "speech-system", prefs_, nullptr);
  // This instance has no lister, so the provider's voices can reach it only through the state that
  // the first instance stored.
  EXPECT_EQ(other.legacyVoiceIdentifiers(), expected);
  voices_ = {kTovin};
  run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"});
  // The built-in voice plus Tovin. Registering the same folder again replaces its earlier list;
  // adding to it would give four.
  EXPECT_EQ(other.speechVoices().size(), 2u);

  // A restarted component registrar and a reload both ask the plug-ins again.
  voices_ = {};
  EXPECT_EQ(run("/usr/bin/killall", {"-9", "AudioComponentRegistrar"}).status, 0);
  EXPECT_EQ(identifiers().size(), 1u);
  voices_ = {kArvelle};
  system_.updateSpeechVoices();
  EXPECT_EQ(identifiers().back(), kArvelle.identifier);
}

// A plug-in that takes long to load holds up nobody else: the registry is
// read and changed meanwhile, and the registration lands after.
TEST(StandInSpeechSystemLoading, OtherCallersDoNotWaitForAPluginToLoad) {
  testing::TempDir state;
  MemoryPreferences prefs;
  std::promise<void> loading, loaded;
  std::shared_future<void> mayFinish = loaded.get_future().share();
  StandInSpeechSystem speech(state.path() / "speech-system", prefs,
                             [&](const std::filesystem::path&) {
                               // Signals that the load has begun, then holds it until the test
                               // lets it end. A promise can be set only once, so a second call of
                               // this lister would throw.
                               loading.set_value();
                               mayFinish.wait();
                               return std::vector<SpeechVoice>{kTovin};
                             });
  // Both async futures are declared after the system, so they are destroyed first, and their
  // destructors wait for the threads that still use it.
  auto adding =
      std::async(std::launch::async, [&] { return speech.addPlugin("/opt/q/lib/provider"); });
  // Without this wait the other thread could finish before the load starts, and the test would
  // prove nothing.
  loading.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    const size_t voices = speech.speechVoices().size();
    // One voice means the registration has not landed yet; enabling a plug-in then shows that
    // changes are not held up either.
    return voices == 1 && speech.enablePlugin("com.example.provider").ok();
  });
  // The bounded wait turns a blocked caller into a failed check. The load is released before any
  // result is fetched, since others.get() could otherwise wait for ever on a caller that is itself
  // waiting for the load.
  const bool answered = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  loaded.set_value();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(adding.get().ok());
  EXPECT_EQ(speech.speechVoices().back(), kTovin);
}

TEST_F(StandInSpeechSystemTest, DefaultsWritesTheVoicePreferencesAndTheDefaultVoiceFollows) {
  run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"});
  EXPECT_EQ(run("/usr/bin/defaults", {"write", kVoicePrefs, "SelectedVoiceID", "-int", "-5"}),
            (ProcessResult{0, ""}));
  EXPECT_EQ(run("/usr/bin/defaults",
                {"write", kVoicePrefs, "SelectedVoiceName", "-string", "Tovin (Neural)"}),
            (ProcessResult{0, ""}));
  EXPECT_EQ(prefs_.copyValue("SelectedVoiceID", kVoicePrefs), PropertyValue(int64_t{-5}));
  EXPECT_GE(prefs_.synchronizations(kVoicePrefs), 2);
  // The ID -5 leads to no offered voice, so the name decides; once the name fits nothing either,
  // the built-in voice is the default.
  EXPECT_EQ(system_.legacyDefaultVoice(), kTovin.identifier);

  run("/usr/bin/defaults", {"write", kVoicePrefs, "SelectedVoiceName", "-string", "Nobody"});
  EXPECT_EQ(system_.legacyDefaultVoice(), "com.apple.voice.compact.en-US.Samantha");

  // Parsing stops at the x, so the text is not a whole integer. The tool fails before it sets
  // anything, and the earlier -5 stays.
  EXPECT_EQ(run("/usr/bin/defaults", {"write", kVoicePrefs, "SelectedVoiceID", "-int", "7x"}).status,
            1);
  EXPECT_EQ(prefs_.copyValue("SelectedVoiceID", kVoicePrefs), PropertyValue(int64_t{-5}));
}

// The creator packs four ASCII characters, highest byte first: 0x61, 0x70, 0x70, 0x6C spell
// "appl", the start of the identifier's second dotted part. A changed computation would cut stored
// preferences off from their voices.
TEST_F(StandInSpeechSystemTest, VoiceSpecsAreStableAndRoundTripForEveryOfferedVoice) {
  // Stored preferences hold these numbers.
  EXPECT_EQ(StandInSpeechSystem::voiceSpecOf("com.apple.voice.compact.en-US.Samantha"),
            (SpeechVoiceSpec{0x6170706C, 0x588D28A8}));
  EXPECT_EQ(StandInSpeechSystem::voiceSpecOf("com.tanwhisk.quorrel.provider.tovin"),
            (SpeechVoiceSpec{0x74616E77, 0xC3006FC0}));
  // With no dot in the text, its own first four characters are used; a part shorter than four is
  // padded with spaces (0x20).
  EXPECT_EQ(StandInSpeechSystem::voiceSpecOf("Samantha").creator, 0x53616D61u);  // "Sama"
  EXPECT_EQ(StandInSpeechSystem::voiceSpecOf("x.ab.c").creator, 0x61622020u);    // "ab  "
  EXPECT_EQ(StandInSpeechSystem::voiceSpecOf("").creator, 0x20202020u);

  // A plug-in's voices convert once it is registered.
  const SpeechVoiceSpec tovin = StandInSpeechSystem::voiceSpecOf(kTovin.identifier);
  // voiceSpecOf computes a spec from the text alone, while voiceSpecFor and identifierForVoiceSpec
  // answer only for voices on offer, so before registration both directions give nothing.
  EXPECT_EQ(system_.voiceSpecFor(kTovin.identifier), std::nullopt);
  EXPECT_EQ(system_.identifierForVoiceSpec(tovin), std::nullopt);
  run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"});
  ASSERT_EQ(system_.speechVoices().size(), 3u);
  for (const SpeechVoice& v : system_.speechVoices()) {
    const auto spec = system_.voiceSpecFor(v.identifier);
    ASSERT_TRUE(spec) << v.identifier;
    EXPECT_NE(spec->creator, 0u);
    // Getting the same identifier back also shows that no two offered voices share a spec.
    EXPECT_EQ(system_.identifierForVoiceSpec(*spec), v.identifier);
  }

  EXPECT_EQ(system_.voiceSpecFor("com.example.provider.nobody"), std::nullopt);
  EXPECT_EQ(system_.voiceSpecFor(""), std::nullopt);
  // The second spec has a real creator and an ID that is one too high, so a matching creator alone
  // must not be enough.
  for (const SpeechVoiceSpec unknown :
       {SpeechVoiceSpec{}, SpeechVoiceSpec{tovin.creator, tovin.id + 1},
        StandInSpeechSystem::voiceSpecOf("com.example.provider.nobody")}) {
    EXPECT_EQ(system_.identifierForVoiceSpec(unknown), std::nullopt);
  }
}

TEST_F(StandInSpeechSystemTest, TheDefaultVoiceFollowsTheWrittenSpecThenTheName) {
  run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"});
  const SpeechVoiceSpec tovin = StandInSpeechSystem::voiceSpecOf(kTovin.identifier);
  // The cases below need the ID's top bit set, or its signed and unsigned texts would be the same.
  // An ID of 0x80000000, for example, is 2147483648 unsigned and -2147483648 signed.
  ASSERT_GE(tovin.id, 0x80000000u);
  const std::string creator = std::to_string(static_cast<int32_t>(tovin.creator));
  struct Case {
    std::string creator, id, name, expected;
  };
  // The first two cases write the same ID unsigned and signed, and the spec wins over a different
  // name. The third adds 2^32, which keeps the low 32 bits but must not match, so the name
  // decides. In the last, neither the spec nor the name fits, which leaves the built-in voice.
  const Case cases[] = {
      {creator, std::to_string(tovin.id), "Samantha", kTovin.identifier},
      {creator, std::to_string(static_cast<int32_t>(tovin.id)), "Samantha", kTovin.identifier},
      {creator, std::to_string(tovin.id + (int64_t{1} << 32)), "Arvelle (Neural)",
       kArvelle.identifier},
      {"0", std::to_string(tovin.id), "Nobody", "com.apple.voice.compact.en-US.Samantha"},
  };
  for (const Case& k : cases) {
    // Each case writes all three keys, so nothing left from the case before can decide its result.
    for (const auto& [key, type, value] : {std::tuple{"SelectedVoiceCreator", "-int", k.creator},
                                           std::tuple{"SelectedVoiceID", "-int", k.id},
                                           std::tuple{"SelectedVoiceName", "-string", k.name}}) {
      ASSERT_EQ(run("/usr/bin/defaults", {"write", kVoicePrefs, key, type, value}).status, 0);
    }
    EXPECT_EQ(system_.legacyDefaultVoice(), k.expected) << k.creator << " " << k.id;
  }
}

TEST_F(StandInSpeechSystemTest, RegistrationAndDiagnosticToolsAnswerFromTheState) {
  EXPECT_EQ(run(kLsregister, {"-f", "-R", "-trusted", "/opt/q"}).status, 0);
  run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"});
  EXPECT_EQ(run("/usr/bin/pluginkit", {"-e", "use", "-i", "com.example.provider"}).status, 0);
  EXPECT_EQ(run("/usr/bin/pluginkit", {"-m", "-v", "-p", "com.apple.AudioUnit"}),
            (ProcessResult{0, "/opt/q/lib/provider (2 voices)\n+    com.example.provider"}));
  EXPECT_EQ(run("/usr/sbin/spctl", {"-a", "-vvv", "-t", "exec", "/opt/q"}),
            (ProcessResult{0, "/opt/q: accepted"}));
  for (const Args& daemon : {Args{"com.apple.speech.speechsynthesisd"}, Args{"axassetsd"}}) {
    EXPECT_EQ(run("/usr/bin/killall", daemon).status, 0);
  }
  EXPECT_TRUE(inner_.calls().empty());
}

TEST_F(StandInSpeechSystemTest, UnknownArgumentsFailWithoutEffect) {
  // Status 64 marks a form that is not supported. The last case has the right shape for bootstrap,
  // but its file is not a ".service" unit.
  const std::pair<const char*, Args> cases[] = {
      {"/usr/bin/defaults", {"read", kVoicePrefs, "SelectedVoiceID"}},
      {"/usr/bin/defaults", {"write", kVoicePrefs, "K", "-bool", "true"}},
      {"/usr/bin/pluginkit", {"-r", "/opt/q"}},
      {kLsregister, {"-u", "/opt/q"}},
      {"/usr/sbin/spctl", {"--status"}},
      {"/bin/launchctl", {"load", "/x.plist"}},
      {"/bin/launchctl", {"bootstrap", "gui/1", "/x.plist"}},
  };
  for (const auto& [path, args] : cases) EXPECT_EQ(run(path, args).status, 64) << path;
  EXPECT_EQ(run("/usr/bin/killall", {"Finder"}).status, 1);
  EXPECT_TRUE(inner_.calls().empty());
  EXPECT_EQ(identifiers().size(), 1u);
}

TEST_F(StandInSpeechSystemTest, LaunchctlBecomesSystemctlAndOtherProgramsRunForReal) {
  inner_.setHandler([](const ProcessCall& c) {
    // Index 0 is "--user", so index 1 is the systemctl verb, and only "enable" fails here.
    return c.args.at(1) == "enable" ? ProcessResult{1, "Failed to connect to bus"}
                                    : ProcessResult{0, ""};
  });
  EXPECT_EQ(run("/bin/launchctl", {"bootout", "gui/1000/com.example.alerts"}).status, 0);
  EXPECT_EQ(run("/bin/launchctl",
                {"bootstrap", "gui/1000", "/home/u/.config/systemd/user/com.example.alerts.service"}),
            (ProcessResult{1, "Failed to connect to bus"}));
  EXPECT_EQ(run("/bin/launchctl", {"kickstart", "-k", "gui/1000/com.example.alerts"}).status, 0);
  EXPECT_EQ(run("/usr/bin/open", {"-a", "Mail"}).status, 0);
  EXPECT_EQ(inner_.commandLines(),
            (Strings{"/usr/bin/systemctl --user stop com.example.alerts.service",
                     "/usr/bin/systemctl --user daemon-reload",
                     "/usr/bin/systemctl --user enable --now com.example.alerts.service",
                     "/usr/bin/systemctl --user restart com.example.alerts.service",
                     "/usr/bin/open -a Mail"}));
  EXPECT_EQ(inner_.calls().at(0).timeout, seconds(5));
  EXPECT_EQ(sink_->messages(LogLevel::Error),
            Strings{"systemctl --user enable --now com.example.alerts.service failed (status 1): "
                    "Failed to connect to bus"});
}

// "pkill -f PATTERN" ends no process but the user's alerts monitor: the
// real pkill ends the one PATTERN matches only when it holds the monitor's
// lock in the user's runtime folder. Without that folder, or in any other
// form, pkill never runs.
TEST_F(StandInSpeechSystemTest, PkillEndsNothingButTheHolderOfTheUsersAlertsLock) {
  std::optional<std::filesystem::path> lock;
  // The function reads lock by reference, so this same runner sees the lock file appear later in
  // the test.
  SpeechSystemToolRunner tools(inner_, system_, prefs_, Logger("test", "SpeechSystem", sink_),
                               [&] { return lock; });
  const auto pkill = [&](SpeechSystemToolRunner& runner, const Args& args) {
    return runner.run("/usr/bin/pkill", args, seconds(5)).status;
  };
  // The bracketed letter is a regular expression that matches the plain name but not its own text,
  // so a command line that merely contains the pattern is no match.
  const Args monitors{"-f", "[Q]uorrel --monitor-alerts"};
  EXPECT_EQ(pkill(tools, monitors), 1);
  EXPECT_EQ(pkill(tools_, monitors), 1);  // no lock file given
  for (const Args& other : {Args{"Quorrel"}, Args{"-f"}, Args{"-9", "-f", "Quorrel"}, Args{"-u", "1000"}}) {
    EXPECT_EQ(pkill(tools, other), 64) << other.at(0);
  }
  EXPECT_TRUE(inner_.calls().empty());

  lock = "/run/user/1000/com.tanwhisk.quorrel.alerts.lock";
  EXPECT_EQ(pkill(tools, monitors), 0);
  EXPECT_EQ(inner_.commandLines(),
            Strings{"/usr/bin/pkill -F /run/user/1000/com.tanwhisk.quorrel.alerts.lock -L -f "
                    "[Q]uorrel --monitor-alerts"});
  EXPECT_EQ(inner_.calls().at(0).timeout, seconds(5));
}

// A registry that exists but cannot be read is never replaced: the tools
// that change it fail, naming the file and the reason, and leave it as it
// was; reads list nothing of it and say why, and a FIFO there never blocks
// them.
TEST_F(StandInSpeechSystemTest, ARegistryThatCannotBeReadIsNeverReplaced) {
  const std::filesystem::path file = state_.path() / "speech-system/registry.plist";
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  // Reading a FIFO without a writer would block, and /dev/zero never ends, so both have to be
  // refused for what they are and not for what they contain.
  const Case cases[] = {
      {"not a property list", [&] { std::ofstream(file) << "garbage"; }, "not a property list"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // For the link, this removes the link itself and not the device. In the first round there is
    // nothing to remove, which is no error.
    std::filesystem::remove(file);
    c.make();
    EXPECT_EQ(identifiers().size(), 1u) << c.name;
    const SaveResult read = system_.readRegistry();
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), "could not read " + file.string() + ": " + c.reason)
        << c.name;
    const std::pair<const char*, Args> changes[] = {
        {"/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"}},
        {"/usr/bin/pluginkit", {"-e", "use", "-i", "com.example.provider"}},
        {kLsregister, {"-f", "-R", "-trusted", "/opt/q"}},
        {"/usr/bin/killall", {"-9", "AudioComponentRegistrar"}},
    };
    for (const auto& [path, args] : changes) {
      EXPECT_EQ(run(path, args),
                (ProcessResult{1, "could not read " + file.string() + ": " + c.reason}))
          << c.name << " " << path;
    }
    // symlink_status does not follow links, so a regular file here is either the first case's,
    // which must still hold "garbage", or one that replaced the FIFO or the link. The && also
    // keeps fileContents from opening the FIFO.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)) &&
                 testing::fileContents(file) != "garbage")
        << c.name;
  }
}

TEST_F(StandInSpeechSystemTest, TheRegistryIsTheUsersAlone) {
  ASSERT_EQ(run("/usr/bin/pluginkit", {"-a", "/opt/q/lib/provider"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((state_.path() / "speech-system").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state_.path() / "speech-system/registry.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Several processes that change the registry at once: every change of
// every process is kept.
TEST(StandInSpeechSystemProcesses, ConcurrentChangesAreAllKept) {
  testing::TempDir state;
  constexpr int kProcesses = 6;
  constexpr int kChanges = 15;
  std::vector<std::vector<std::string>> argvs;
  for (int p = 0; p < kProcesses; ++p) {
    // Six processes make 15 changes each, 90 in all, in the same folder that is opened for the
    // listing below.
    argvs.push_back({PLATFORM_STORE_WRITER, "registry", state.path().string(),
                     processKey(p, -1), std::to_string(kChanges)});
  }
  for (const testing::ProgramRun& run : testing::runProgramsAtOnce(argvs)) {
    EXPECT_EQ(run.status, 0) << run.err;
  }
  MemoryPreferences prefs;
  const std::string listing = StandInSpeechSystem(state.path(), prefs, nullptr).pluginListing();
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kChanges; ++k) {
      const std::string id = processKey(p, k);
      // The search includes the line end; without it "p1-1" would be found inside "p1-10" even if
      // its own line were lost.
      EXPECT_NE(listing.find("+    " + id + "\n"), std::string::npos) << id;
    }
  }
}

}  // namespace
}  // namespace platform

// The default-voice switch on the real Linux pieces, for a fresh user in a
// temporary home: preference files, the stand-in speech system answering
// the system tools, and its speech-synthesis library loaded from the staged
// install prefix. No application executable, so every probe and the
// VoiceSpec lookup run in this process; no real system tool runs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "App/system/system_functions.h"
#include "App/system/system_voice_controller.h"
#include "platform/speech_system_tools.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/recording_notifier.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"

namespace quorrel {
namespace {

using platform::PropertyValue;
using platform::StandInSpeechSystem;
using Strings = std::vector<std::string>;

constexpr char kSamantha[] = "com.apple.voice.compact.en-US.Samantha";
constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";
constexpr char kVoicePrefs[] = "com.apple.speech.voice.prefs";
const std::filesystem::path kStagedPrefix = QUORREL_STAGE_DIR;

const VoiceCatalogItem& tovin() { return kNeuralVoiceCatalog[1]; }

// The user's folders, all in `home`, as this process and the library see them.
platform::UserDirs userDirsIn(const std::filesystem::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  return platform::UserDirs::fromEnvironment();
}

class StandInVoiceSwitchTest : public ::testing::Test {
 protected:
  SystemVoiceController::Paths paths() {
    return SystemVoiceController::Paths::forInstall(kStagedPrefix, dirs_, std::nullopt);
  }
  // The provider plug-in's voices, as loading it lists them.
  std::vector<platform::SpeechVoice> listVoices(const std::filesystem::path& folder) {
    std::vector<platform::SpeechVoice> voices;
    if (folder != paths().extensionBundle) return voices;
    for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) {
      voices.push_back({item.identifier, item.displayName, "en-US", item.genderLabel});
    }
    return voices;
  }
  // Another process's view of the user's voice settings.
  std::optional<std::string> defaultVoiceSeenElsewhere() {
    platform::FilePreferences prefs(*platform::FilePreferences::userFolder(dirs_));
    return StandInSpeechSystem(*StandInSpeechSystem::userStateFolder(dirs_), prefs, nullptr)
        .legacyDefaultVoice();
  }
  std::shared_ptr<platform::Library> speechLibrary() {
    return SystemVoiceController::Libraries::forInstall(kStagedPrefix).speech;
  }

  platform::testing::TempDir home_;
  platform::UserDirs dirs_ = userDirsIn(home_.path());
  platform::FilePreferences prefs_{*platform::FilePreferences::userFolder(dirs_)};
  StandInSpeechSystem speech_{*StandInSpeechSystem::userStateFolder(dirs_), prefs_,
                              [this](const std::filesystem::path& f) { return listVoices(f); }};
  platform::ScriptedProcessRunner programs_;  // every program the stand-in does not answer
  platform::SpeechSystemToolRunner tools_{
      programs_, speech_, prefs_,
      platform::Logger("test", "SpeechSystem", std::make_shared<platform::MemoryLogSink>())};
  platform::RecordingNotifier notifier_;
  platform::VirtualTime time_;
  SystemVoiceController controller_{
      {prefs_, tools_, SystemVoiceController::Libraries::forInstall(kStagedPrefix), notifier_,
       speech_, platform::BlockingWait(time_.mainLoop(), [this](auto d) { time_.advance(d); }),
       time_},
      paths()};
};

TEST_F(StandInVoiceSwitchTest, AFreshUserRegistersSwitchesToTovinAndRestoresTheSystemVoice) {
  EXPECT_EQ(controller_.readSystemDefaultVoiceID(), kSamantha);

  const RegistrationResult registration = controller_.registerExtensionAndWait(10);
  Strings catalog;
  for (const VoiceCatalogItem& item : kNeuralVoiceCatalog) catalog.push_back(item.identifier);
  std::sort(catalog.begin(), catalog.end());
  EXPECT_EQ(registration, (RegistrationResult{6, catalog, ""}));

  // Tovin's id has its top bit set: the negative number written first
  // switches the voice, so the unsigned one is never written.
  const auto switched = controller_.setDefaultVoice(tovin(), true);
  ASSERT_TRUE(switched.ok()) << switched.error().localizedDescription;
  EXPECT_EQ(*switched, tovin().identifier);
  const platform::SpeechVoiceSpec spec = StandInSpeechSystem::voiceSpecOf(tovin().identifier);
  ASSERT_GE(spec.id, 0x80000000u);
  EXPECT_EQ(prefs_.copyValue("SelectedVoiceID", kVoicePrefs),
            PropertyValue(int64_t{static_cast<int32_t>(spec.id)}));
  EXPECT_EQ(controller_.readSystemDefaultVoiceID(), tovin().identifier);
  EXPECT_EQ(defaultVoiceSeenElsewhere(), tovin().identifier);
  EXPECT_EQ(controller_.selectedAlertVoiceID(), tovin().identifier);

  const auto samantha = controller_.verifiedVoiceSpec(kSamantha, false);
  ASSERT_TRUE(samantha.ok()) << samantha.error().localizedDescription;
  const auto restored =
      controller_.applySystemVoice(kSamantha, "Samantha", samantha->creator, samantha->id, true);
  ASSERT_TRUE(restored.ok()) << restored.error().localizedDescription;
  EXPECT_EQ(controller_.readSystemDefaultVoiceID(), kSamantha);
  EXPECT_EQ(defaultVoiceSeenElsewhere(), kSamantha);
  for (const char* key : {"TalkingAlertsSelectedVoiceCreator", "TalkingAlertsSelectedVoiceID"}) {
    EXPECT_EQ(prefs_.copyValue(key, kGeneral), PropertyValue(int64_t{0})) << key;
  }
  EXPECT_EQ(controller_.selectedAlertVoiceID(), std::nullopt);

  EXPECT_TRUE(programs_.calls().empty());
}

TEST_F(StandInVoiceSwitchTest, TheLibraryConvertsEveryOfferedVoiceAndNothingElse) {
  const auto library = speechLibrary();
  auto* make = platform::lookup<system_functions::MakeVoiceSpecForIdentifierString>(
      *library, "MakeVoiceSpecForIdentifierString");
  auto* copy = platform::lookup<system_functions::CopyIdentifierStringForVoiceSpec>(
      *library, "CopyIdentifierStringForVoiceSpec");
  ASSERT_NE(make, nullptr);
  ASSERT_NE(copy, nullptr);
  // Every other run-time symbol keeps taking its fallback.
  for (const char* other : {"TalkingAlertsEnabled", "SUCopyPhraseArrayFromDisk", "notify_post"}) {
    EXPECT_EQ(library->symbol(other), nullptr) << other;
  }

  const auto convert = [&](const std::string& identifier) {
    VoiceSpec spec;
    const int32_t rc = make(identifier.c_str(), &spec);
    std::optional<std::string> back;
    if (char* text = copy(&spec)) {
      back = text;
      std::free(text);
    }
    return std::tuple{rc, spec, back};
  };

  // Before the plug-in is registered only the system's own voice converts.
  EXPECT_EQ(convert(kSamantha), (std::tuple{1, VoiceSpec{0x6170706C, 0x588D28A8},
                                            std::optional<std::string>(kSamantha)}));
  EXPECT_EQ(std::get<0>(convert(tovin().identifier)), 0);
  const platform::SpeechVoiceSpec tovinSpec = StandInSpeechSystem::voiceSpecOf(tovin().identifier);
  const VoiceSpec tovinVoiceSpec{tovinSpec.creator, tovinSpec.id};
  EXPECT_EQ(copy(&tovinVoiceSpec), nullptr);

  // A plug-in registered after the library was loaded.
  ASSERT_EQ(tools_.run("/usr/bin/pluginkit", {"-a", paths().extensionBundle.string()},
                       platform::seconds(10))
                .status,
            0);
  const Strings offered = speech_.legacyVoiceIdentifiers().value_or(Strings{});
  ASSERT_EQ(offered.size(), 7u);  // the system's voice and the six
  std::set<std::pair<uint32_t, uint32_t>> specs;
  for (const std::string& identifier : offered) {
    const auto [rc, spec, back] = convert(identifier);
    EXPECT_EQ(rc, 1) << identifier;
    EXPECT_NE(spec.creator, 0u) << identifier;
    EXPECT_EQ(back, identifier);
    specs.insert({spec.creator, spec.id});
  }
  EXPECT_EQ(specs.size(), offered.size());  // all distinct

  // Unknown identifiers leave the VoiceSpec alone; unknown
  // VoiceSpecs have no identifier.
  for (const char* unknown : {"", "com.tanwhisk.quorrel.provider.nobody", "Tovin (Neural)"}) {
    VoiceSpec spec{7, 9};
    EXPECT_EQ(make(unknown, &spec), 0) << unknown;
    EXPECT_EQ(spec, (VoiceSpec{7, 9}));
  }
  for (const VoiceSpec unknown : {VoiceSpec{}, VoiceSpec{tovinSpec.creator, tovinSpec.id ^ 1}}) {
    EXPECT_EQ(copy(&unknown), nullptr);
  }
  EXPECT_EQ(make(nullptr, nullptr), 0);
  EXPECT_EQ(copy(nullptr), nullptr);
}

}  // namespace
}  // namespace quorrel

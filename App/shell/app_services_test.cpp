// The application's services on their real implementations: the plug-in's
// voices through its C entry, the extension's registration in the stand-in
// speech system, and the alerts monitor speaking a new notification of a
// notification database into a WAV file with the tiny generated model.
#include "App/shell/app_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "App/alerts/testing/monitor_support.h"
#include "App/shell/testing/installed_prefix.h"
#include "base/wav.h"
#include "platform/atomic_file.h"
#include "platform/queues.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;
using testing::InstalledPrefix;

constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";

// A speech service on the model of `prefix` that plays into the WAV file `wav`.
DirectNeuralSpeaker& speakerInto(const fs::path& wav, const fs::path& prefix,
                                 std::shared_ptr<platform::LogSink> log) {
  return testing::speakerForTheProcess(prefix, platform::wavFileOutputFactory(wav), std::move(log));
}

TEST(ListPluginVoices, TheSixVoicesOfThePlugInAsTheSpeechSystemOffersThem) {
  const InstalledPrefix prefix;
  const std::vector<platform::SpeechVoice> voices = listPluginVoices(prefix.pluginFolder());
  ASSERT_EQ(voices.size(), kNeuralVoiceCatalog.size());
  for (size_t i = 0; i < voices.size(); ++i) {
    const VoiceCatalogItem& item = kNeuralVoiceCatalog[i];
    EXPECT_EQ(voices[i], (platform::SpeechVoice{item.identifier, item.displayName, "en-US",
                                                item.genderLabel}));
  }

  TempDir elsewhere;
  EXPECT_TRUE(listPluginVoices(elsewhere.path()).empty());
  std::ofstream(elsewhere.path() / "QuorrelSpeechProvider.so") << "not a library";
  EXPECT_TRUE(listPluginVoices(elsewhere.path()).empty());
}

// The services of `prefix` for its user over `loop`, speaking into a WAV
// file; no program to probe with.
AppServices::Setup setupOf(const InstalledPrefix& prefix, platform::MainLoop& loop) {
  auto log = std::make_shared<platform::MemoryLogSink>();
  return {.mainLoop = loop,
          .installPrefix = prefix.path(),
          .dirs = prefix.userDirs(),
          .speaker = speakerInto(prefix.scratch() / "out.wav", prefix.path(), log),
          .logSink = log};
}

TEST(AppServices, RegistersTheExtensionInTheUsersSpeechSystem) {
  const InstalledPrefix prefix;
  platform::EventLoop loop;
  AppServices services(setupOf(prefix, loop));

  // No program to probe with in this prefix: the probes ask in this process.
  const RegistrationResult result = services.controller.registerExtensionAndWait(5.0);
  EXPECT_EQ(result.count, 6) << result.diagnostics;
  EXPECT_EQ(result.diagnostics, "");
  EXPECT_TRUE(fs::exists(prefix.userDirs().data.value() / "quorrel/speech-system/registry.plist"));

  // Another process of the user sees it.
  platform::FilePreferences prefs(prefix.userDirs().config.value() / "quorrel/preferences");
  platform::StandInSpeechSystem other(prefix.userDirs().data.value() / "quorrel/speech-system",
                                      prefs, nullptr);
  EXPECT_EQ(other.speechVoices().size(), 7u);

  ASSERT_TRUE(services.controller.setTalkingAlertsStartDelay(4.5));
  EXPECT_TRUE(fs::exists(prefix.userDirs().config.value() / "quorrel/preferences" /
                         (std::string(kGeneral) + ".plist")));
  EXPECT_EQ(platform::doubleValue(prefs.copyValue("TalkingAlertsStartDelay", kGeneral)), 4.5);
}

// The registry is a file the user's programs write: a plug-in folder it
// names is loaded only when it is the installation's own.
TEST(AppServices, TheSpeechSystemLoadsNoPlugInFromAFolderTheRegistryNames) {
  const InstalledPrefix prefix;
  const fs::path elsewhere = prefix.scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(prefix.pluginFolder() / "QuorrelSpeechProvider.so",
                elsewhere / "QuorrelSpeechProvider.so");
  platform::EventLoop loop;
  AppServices services(setupOf(prefix, loop));
  const auto registerFolder = [&](const fs::path& folder) {
    return services.toolRunner.run("/usr/bin/pluginkit", {"-a", folder.string()},
                                   platform::seconds(5));
  };
  EXPECT_EQ(registerFolder(elsewhere).status, 0);
  EXPECT_EQ(services.speechSystem.speechVoices().size(), 1u);  // the system's own voice
  EXPECT_EQ(registerFolder(prefix.pluginFolder() / "." / "").status, 0);
  EXPECT_EQ(services.speechSystem.speechVoices().size(), 7u);
  services.speechSystem.updateSpeechVoices();
  EXPECT_EQ(services.speechSystem.speechVoices().size(), 7u);
}

// Runs `loop` until `done` or `limit` passes; whether `done`.
bool pumpUntil(platform::EventLoop& loop, const std::function<bool()>& done, double limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.pump(platform::seconds(0.05));
  }
  return true;
}

bool logged(const platform::MemoryLogSink& log, const std::string& start) {
  for (const std::string& m : log.messages()) {
    if (m.starts_with(start)) return true;
  }
  return false;
}

TEST(AppServices, TheMonitorSpeaksANewNotificationIntoTheAudioOutput) {
  auto model = vask::model_maker::TempModel::create();
  ASSERT_TRUE(model.ok());
  const InstalledPrefix prefix({.model = model->dir()});
  const fs::path wav = prefix.scratch() / "alerts.wav";
  testing::NotificationDatabaseFile db((prefix.scratch() / "db").string());
  db.addApp(1, "com.apple.mail");
  db.addRecord(1, 1, testing::notificationPayload({{"titl", "Old"}, {"body", "Seen before"}}));

  platform::EventLoop loop;
  auto log = std::make_shared<platform::MemoryLogSink>();
  DirectNeuralSpeaker& speaker = speakerInto(wav, prefix.path(), log);
  AppServices services({.mainLoop = loop,
                        .installPrefix = prefix.path(),
                        .dirs = prefix.userDirs(),
                        .speaker = speaker,
                        .logSink = log,
                        .alertsLockFilePath = (prefix.scratch() / "alerts.lock").string(),
                        .notificationDatabasePath = [&db] { return db.path(); }});
  services.preferences.setValue("TalkingAlertsSpeakTextFlag", true, kGeneral);
  ASSERT_TRUE(services.preferences.synchronize(kGeneral));
  ASSERT_TRUE(
      services.controller.setTalkingAlertsPhraseMode(TalkingAlertsPhraseMode::fixedPhrase(3)));

  services.monitor.start();
  ASSERT_TRUE(pumpUntil(
      loop, [&] { return logged(*log, "SQLite baseline initialized: rec_id=1"); }, 10))
      << ::testing::PrintToString(log->messages());
  db.addRecord(2, 1, testing::notificationPayload({{"titl", "Lunch"}, {"body", "At noon"}}));
  ASSERT_TRUE(pumpUntil(
      loop, [&] { return logged(*log, "DirectPlay finished"); }, 60))
      << ::testing::PrintToString(log->messages());

  // The system's own voice is the default, so the alert speaks with Arvelle.
  const SynthesisResult expected = speaker.synthesizeSamples(
      "com.tanwhisk.quorrel.provider.arvelle", "Pardon me! Lunch. At noon.");
  ASSERT_FALSE(expected.samples.empty());
  const std::string bytes(reinterpret_cast<const char*>(expected.samples.data()),
                          expected.samples.size() * sizeof(float));
  EXPECT_EQ(
      platform::testing::fileContents(wav),
      base::wav::float_header(static_cast<uint32_t>(expected.samples.size()), 24000, 1) + bytes);
  services.monitor.stop();
  loop.pump(platform::seconds(0));
}

}  // namespace
}  // namespace quorrel

// End to end: the program Quorrel run as a child process from an install
// prefix laid out as installed (the program, the plug-in and the tiny
// generated model), for a user whose home and XDG folders are a temporary
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "App/shell/command_line.h"
#include "App/shell/installed_prefix_test_util.h"
#include "App/system/controller_test_fixture.h"
#include "App/system/system_voice_controller.h"
#include "platform/atomic_file.h"
#include "platform/preferences.h"
#include "platform/run_program.h"
#include "platform/temp_dir.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

constexpr char kGeneral[] = "com.apple.speech.synthesis.general.prefs";

using Result = platform::testing::ProgramRun;

class QuorrelProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto model = vask::model_maker::TempModel::create();
    ASSERT_TRUE(model.ok());
    model_ = new vask::model_maker::TempModel(std::move(*model));
    prefix_ = new testing::InstalledPrefix({.program = true, .model = model_->dir()});
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete model_;
  }
  static fs::path prefix() { return prefix_->path(); }
  static fs::path program() { return prefix_->program(); }

  fs::path config() const { return home_.path() / "config"; }
  fs::path data() const { return home_.path() / "data"; }

  // Runs Quorrel with `args` for the test's user. No user service manager
  // answers it.
  Result quorrel(std::vector<std::string> args, const fs::path& which = program()) {
    std::vector<std::string> argv = {which.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(home_.path() / "runtime");
    return platform::testing::runProgram(
        std::move(argv), platform::testing::environmentWith(
                             {
                                 "HOME=" + home_.path().string(),
                                 "XDG_CONFIG_HOME=" + config().string(),
                                 "XDG_DATA_HOME=" + data().string(),
                                 "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(),
                             },
                             {"HOME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS="}));
  }

  static inline vask::model_maker::TempModel* model_ = nullptr;
  static inline testing::InstalledPrefix* prefix_ = nullptr;
  TempDir home_;
};

TEST_F(QuorrelProcessTest, SelfTestPrintsEveryVoiceAndTheVerdictItsNumbersImply) {
  std::future<Result> child =
      std::async(std::launch::async, [this] { return quorrel({"--test-direct-speech"}); });

  // Meanwhile, the self-test in this process, over a speech service on the
  // same model, gives the lines and the verdict to expect.
  testing::ControllerFixture notAsked;  // the self-test needs no controller
  DirectNeuralSpeaker& speaker = testing::speakerForTheProcess(
      prefix(), platform::nullAudioOutputFactory(), std::make_shared<platform::MemoryLogSink>());
  std::ostringstream out, err;
  const std::optional<int> status = runOneShotCommandLine(
      {"Quorrel", "--test-direct-speech"},
      [&] {
        return CommandLineServices{notAsked.controller(),
                                   [&](const std::string& voice, const std::string& text) {
                                     return speaker.synthesizeSamples(voice, text);
                                   }};
      },
      out, err);
  const Result r = child.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(r.status, *status) << r.err;
  EXPECT_EQ(r.out, out.str());
  EXPECT_NE(r.err.find(err.str()), std::string::npos) << r.err;

  const std::regex line(
      "VOICE=(arvelle|tovin|linnow|quessa|dorrick|halvin) samples=[0-9]+ rms=[0-9]+\\.[0-9]{4} "
      "sha256=[0-9a-f]{12}");
  std::istringstream lines(r.out);
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, 6);
}

TEST_F(QuorrelProcessTest, RegisterAndQuitRegistersThePlugInForTheUsersPrograms) {
  const Result registered = quorrel({"--register-and-quit"});
  EXPECT_EQ(registered.status, 0) << registered.err;
  EXPECT_EQ(registered.out, "REGISTERED_VOICES=6 " + testing::registeredList(",") + "\n");
  EXPECT_TRUE(fs::exists(data() / "quorrel/speech-system/registry.plist"));

  const Result probed = quorrel({"--probe-av-voices"});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, testing::registeredList("\n") + "\n");
}

TEST_F(QuorrelProcessTest, SetDefaultThenTheDefaultVoiceProbeAgree) {
  const Result set = quorrel({"--set-default", "tovin"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "DEFAULT_VOICE=com.tanwhisk.quorrel.provider.tovin\n");
  const Result probed = quorrel({"--probe-default-voice"});
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "com.tanwhisk.quorrel.provider.tovin\n");
}

TEST_F(QuorrelProcessTest, EnableAlertsWithAPhraseWritesThePreferencesAndTheUnit) {
  const Result r = quorrel({"--enable-alerts", "--phrase", "random"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "TALKING_ALERTS_ENABLED=true\nTALKING_ALERTS_PHRASE=random\n");

  platform::FilePreferences prefs(config() / "quorrel/preferences");
  EXPECT_EQ(platform::boolValue(prefs.copyValue("TalkingAlertsSpeakTextFlag", kGeneral)), true);
  EXPECT_EQ(platform::boolValue(prefs.copyValue("TalkingAlertsSpeakPhraseFlag", kGeneral)), true);
  EXPECT_EQ(
      platform::exactInt32Value(prefs.copyValue("TalkingAlertsPhraseSelectionStrategy", kGeneral)),
      2);
  EXPECT_EQ(platform::testing::fileContents(config() / "systemd/user/com.tanwhisk.quorrel.alerts.service"),
            alertsLaunchAgentUnit(program().string()));
}

// The agent runs this very program, wherever it lies and whatever its name.
TEST_F(QuorrelProcessTest, TheAgentRunsTheProgramThatWroteIt) {
  const fs::path copy = home_.path() / "elsewhere" / "Renamed Quorrel";
  fs::create_directories(copy.parent_path());
  fs::copy_file(program(), copy);
  const Result r = quorrel({"--enable-alerts"}, copy);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform::testing::fileContents(config() /
                                            "systemd/user/com.tanwhisk.quorrel.alerts.service"),
            alertsLaunchAgentUnit(copy.string()));
}

// A general domain that exists but cannot be read is never replaced by the
// keys of one option; a setting that cannot be stored ends the run with an
// ERROR line naming the file and the system's reason, and status 1.
TEST_F(QuorrelProcessTest, ASettingThatCannotBeStoredFailsAndLeavesTheFileAlone) {
  const fs::path general = config() / "quorrel/preferences" / (std::string(kGeneral) + ".plist");
  fs::create_directories(general.parent_path());
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<array>";
  for (int i = 0; i < 40; ++i) deep += "</array>";
  const std::string stored = "<plist><dict><key>TalkingAlertsSpeakTextFlag</key><true/>"
                             "<key>Nested</key>" + deep + "</dict></plist>";
  std::ofstream(general) << stored;
  const Result phrase = quorrel({"--phrase", "2"});
  EXPECT_EQ(phrase.status, 1);
  EXPECT_EQ(phrase.out, "");
  EXPECT_EQ(phrase.err, "ERROR: could not read " + general.string() +
                            ": not a property list nested at most 32 deep\n");
  EXPECT_EQ(platform::testing::fileContents(general), stored);

  fs::remove(general);
  fs::create_directories(general);  // a folder where the domain's file belongs
  for (const char* option : {"--enable-alerts", "--disable-alerts"}) {
    const Result r = quorrel({option});
    EXPECT_EQ(r.status, 1) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err, "ERROR: could not read " + general.string() + ": Is a directory\n")
        << option;
  }
}

}  // namespace
}  // namespace quorrel

/*
 * Runs the tool runner and the speech system on a real SpeechDispatcher that works in a temporary
 * folder. Scripted runners stand for the system tools and for spd-say, and a fake speech system
 * supplies the voices. The tests send a command through the runner or write a configuration, then
 * check the files, the output and the default voice read back through the speech system. No server
 * runs, so the configuration alone decides the default.
 */
#include "platform/speech_dispatcher_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/speech_system_tools.h"
#include "platform/testing/fake_speech_system.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testing::fileContents;
using testing::TempDir;
using namespace tool_paths;

constexpr char kPrefix[] = "com.tanwhisk.quorrel.provider.";

// The order matters, since types are counted by gender down the list: Arvelle is female1, Tovin
// male1 and Linnow female2. The system's voice takes no number.
std::vector<SpeechVoice> standInVoices() {
  return {
      StandInSpeechSystem::systemVoice(),
      {std::string(kPrefix) + "arvelle", "Arvelle (Neural)", "en-US", "Female"},
      {std::string(kPrefix) + "tovin", "Tovin (Neural)", "en-US", "Male"},
      {std::string(kPrefix) + "linnow", "Linnow (Neural)", "en-US", "Female"},
  };
}

class SpeechDispatcherRegistryTest : public ::testing::Test {
 protected:
  SpeechDispatcherRegistryTest() {
    standIn_.voices = standInVoices();
    for (const SpeechVoice& v : standIn_.voices) ids_.push_back(v.identifier);
    standIn_.legacy = ids_;
    standIn_.defaultVoice = StandInSpeechSystem::systemVoice().identifier;
    // setDefault writes nothing when neither the user nor the system has a configuration, so this
    // file must exist before a switch can show an effect.
    fs::create_directories(paths().systemConfig.parent_path());
    std::ofstream(paths().systemConfig) << "LogDir \"default\"\n";
  }
  SpeechDispatcherPaths paths() const {
    SpeechDispatcherPaths p;
    // The module folder is reached through data/.., so it lies beside this folder, in libexec.
    p.dataHome = dir_.path() / "data";
    p.configFolder = dir_.path() / "config/speech-dispatcher";
    p.systemConfig = dir_.path() / "etc/speechd.conf";
    p.runtimeFolder = dir_.path() / "run/speech-dispatcher";  // no server runs
    p.stateFolder = dir_.path() / "data/quorrel/speech-dispatcher";
    return p;
  }
  ProcessResult run(const std::string& path, std::vector<std::string> args) {
    return tools_.run(path, args, seconds(10));
  }

  // Members are built in this order: dir_ has to come before dispatcher_ and module_, which take
  // paths from it, and the fakes before the objects that keep references to them.
  TempDir dir_;
  FakeSpeechSystem standIn_;
  std::vector<std::string> ids_;
  ScriptedProcessRunner inner_;  // the stand-in's tools
  // Kept apart from inner_, so that a test can show spd-say was not asked whatever the other tools
  // did.
  ScriptedProcessRunner spdSay_;
  std::shared_ptr<MemoryLogSink> logs_ = std::make_shared<MemoryLogSink>();
  SpeechDispatcher dispatcher_{paths(), spdSay_, Logger("test", "SpeechDispatcher", logs_)};
  const SpeechDispatcherModule module_{"quorrel", dir_.path() / "prefix/sd_quorrel", kPrefix};
  SpeechDispatcherToolRunner tools_{inner_, standIn_, dispatcher_, module_, Logger("test", "Tools", logs_)};
  SpeechDispatcherSpeechSystem speech_{standIn_, dispatcher_, module_};
};

TEST_F(SpeechDispatcherRegistryTest, RegisteringThePlugInPlacesTheModule) {
  inner_.setHandler([](const ProcessCall&) { return ProcessResult{0, "done"}; });
  const ProcessResult r = run(kPluginkit, {"-a", "/prefix/lib/quorrel/QuorrelSpeechProvider"});
  EXPECT_EQ(r, (ProcessResult{0, "done"}));  // the stand-in's answer
  EXPECT_EQ(inner_.commandLines(),
            std::vector<std::string>{"/usr/bin/pluginkit -a /prefix/lib/quorrel/QuorrelSpeechProvider"});
  // The program itself is never created: placing the link does not need its target to exist.
  EXPECT_EQ(fs::read_symlink(paths().moduleFolder() / "sd_quorrel"), module_.program);
  // The server finds modules by name: nothing of the user's configuration
  // is touched, nor made.
  EXPECT_FALSE(fs::exists(paths().configFolder));

  const ProcessResult listing = run(kPluginkit, {"-m", "-v", "-p", "com.apple.AudioUnit"});
  EXPECT_EQ(listing.output, "done\nspeech-dispatcher module quorrel: " +
                                (paths().moduleFolder() / "sd_quorrel").string() + " -> " +
                                module_.program.string() + "\nspeech-dispatcher: no server running");
}

TEST_F(SpeechDispatcherRegistryTest, AModuleThatCannotBePlacedIsReportedAndLogged) {
  // The path to the module folder passes through libexec, so a link there stands in the way
  // although its target is a real folder.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(dir_.path());
  fs::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "libexec");
  const ProcessResult r = run(kPluginkit, {"-a", "/folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("speech-dispatcher: " + (dir_.path() / "data/../libexec").string() +
                          " is a link or not a folder"),
            std::string::npos)
      << r.output;
  ASSERT_FALSE(logs_->messages(LogLevel::Error).empty());
  // Nothing may have been made through the link.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(SpeechDispatcherRegistryTest, TheVoicePreferenceMakesTheModuleTheDefaultOrTakesItBack) {
  const auto setName = [&](const std::string& name) {
    return run(kDefaults, {"write", "com.apple.speech.voice.prefs", "SelectedVoiceName", "-string", name});
  };
  EXPECT_EQ(setName("Linnow (Neural)").status, 0);
  // The user had no file, so the system's line is copied and two lines follow it. Linnow is the
  // second female voice, hence FEMALE2.
  EXPECT_EQ(fileContents(paths().userConfig()),
            "LogDir \"default\"\nDefaultModule quorrel\nDefaultVoiceType \"FEMALE2\"\n");
  EXPECT_EQ(speech_.legacyDefaultVoice(), std::string(kPrefix) + "linnow");
  EXPECT_EQ(setName("Tovin (Neural)").status, 0);
  EXPECT_EQ(speech_.legacyDefaultVoice(), std::string(kPrefix) + "tovin");

  // The system's voice takes it back.
  EXPECT_EQ(setName("Samantha").status, 0);
  // Once both lines are out, the copy equals the system's file again and is removed, even though
  // two voices were chosen in between.
  EXPECT_FALSE(fs::exists(paths().userConfig()));
  EXPECT_EQ(speech_.legacyDefaultVoice(), StandInSpeechSystem::systemVoice().identifier);
  // Other keys and tools are the stand-in's alone.
  run(kDefaults, {"write", "com.apple.speech.voice.prefs", "SelectedVoiceID", "-int", "5"});
  run(kKillall, {"com.apple.speech.speechsynthesisd"});
  EXPECT_FALSE(fs::exists(paths().userConfig()));
  // Three voice switches, one other key and one killall, each passed on to the wrapped tools once.
  EXPECT_EQ(inner_.calls().size(), 5u);
}

// A record of the replaced lines that cannot be read fails the switch
// either way with the file and the reason, as the stand-in's own tools
// report a file they cannot read; the user's configuration stays.
TEST_F(SpeechDispatcherRegistryTest, AnUnreadableRecordFailsTheSwitchWithTheFileAndTheReason) {
  const auto setName = [&](const std::string& name) {
    return run(kDefaults, {"write", "com.apple.speech.voice.prefs", "SelectedVoiceName", "-string", name});
  };
  fs::create_directories(paths().configFolder);
  std::ofstream(paths().userConfig()) << "DefaultModule espeak-ng\nDefaultVoiceType \"FEMALE1\"\n";
  ASSERT_EQ(setName("Tovin (Neural)").status, 0);
  const std::string set = fileContents(paths().userConfig());
  const fs::path record = paths().stateFolder / "default.plist";
  std::string text = fileContents(record);
  // Replaces the 6 characters of the opening tag with the tag and an entry whose integer cannot be
  // parsed; the lines recorded after it stay intact, but the record as a whole no longer reads.
  text.replace(text.find("<dict>"), 6, "<dict><key>Extra</key><integer>010x</integer>");
  std::ofstream(record, std::ios::trunc) << text;

  // The reason already starts with "could not ", so no "speech-dispatcher: " goes before it. The
  // comparison is exact, so the wrapped tool must add no text of its own.
  const ProcessResult expected{
      1, "could not read " + record.string() + ": an integer is not a whole number in decimal or hexadecimal"};
  EXPECT_EQ(setName("Samantha"), expected);
  EXPECT_EQ(setName("Linnow (Neural)"), expected);
  EXPECT_EQ(fileContents(paths().userConfig()), set);
  EXPECT_EQ(fileContents(record), text);
  // Reading the default takes only the configuration, so the spoilt record does not matter here.
  EXPECT_EQ(speech_.legacyDefaultVoice(), std::string(kPrefix) + "tovin");
}

TEST_F(SpeechDispatcherRegistryTest, TheDefaultVoiceFollowsTheConfigurationTheServerReads) {
  fs::create_directories(paths().configFolder);
  struct Case {
    std::string config;
    std::optional<std::string> standIn;
    std::optional<std::string> answer;
  };
  const std::string samantha = StandInSpeechSystem::systemVoice().identifier;
  const Case cases[] = {
      {"DefaultModule quorrel\n", samantha, std::string(kPrefix) + "tovin"},  // male1 when unset
      {"DefaultModule \"quorrel\"\nDefaultVoiceType \"female2\"\n", samantha, std::string(kPrefix) + "linnow"},
      {"DefaultModule espeak-ng\n", std::string(kPrefix) + "tovin", samantha},
      {"DefaultModule espeak-ng\n", samantha, samantha},
      {"BeginClient \"x\"\nDefaultModule quorrel\nEndClient\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Opening the stream empties the file, so each case replaces the one before; the temporary
    // closes at the end of the statement, before the file is read.
    std::ofstream(paths().userConfig()) << c.config;
    standIn_.defaultVoice = c.standIn;
    EXPECT_EQ(speech_.legacyDefaultVoice(), c.answer) << c.config;
  }
  // Without any configuration, the stand-in answers.
  fs::remove(paths().userConfig());
  // Both files must go, or the system's would be read in place of the user's.
  fs::remove(paths().systemConfig);
  standIn_.defaultVoice = std::string(kPrefix) + "tovin";
  // Here the extension's voice is passed on as it is: it gives way to the system's only when a
  // configuration exists.
  EXPECT_EQ(speech_.legacyDefaultVoice(), std::string(kPrefix) + "tovin");
}

TEST_F(SpeechDispatcherRegistryTest, WithNoServerRunningTheStandInsVoicesStand) {
  // Without a server there is no list to filter by, so the order and number of voices stay the
  // same.
  EXPECT_EQ(speech_.speechVoices(), standInVoices());
  EXPECT_EQ(speech_.legacyVoiceIdentifiers(), ids_);
  speech_.updateSpeechVoices();
  EXPECT_EQ(standIn_.updates, 1);
  EXPECT_TRUE(spdSay_.calls().empty());
}

}  // namespace
}  // namespace platform

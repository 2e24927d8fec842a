// End to end: the program sd_quorrel as the server runs it, from a prefix
// laid out as installed (the module, the plug-in and the tiny generated
// model), fed the protocol's lines through its standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Extension/speechd/testing/speechd_support.h"
#include "platform/testing/piped_program.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "speech/core/testing/core_samples.h"
#include "tools/make_model/model_maker.h"

namespace quorrel::speechd {
namespace {

namespace fs = std::filesystem;
using platform::testing::PipedProgram;
using testing::hasLine;
using Lines = std::vector<std::string>;

// Building the prefix and the model is done once for the suite, while each test gets a fresh home_
// and starts its own process, so no settings or cached files pass from one test to the next.
class ModuleProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok());
    model_ = new vask::model_maker::TempModel(std::move(*made));
    root_ = new platform::testing::TempDir;
    // The plug-in goes beside the speech-dispatcher directory that holds the program, both under
    // lib/quorrel, as the installed layout has them.
    const fs::path plugin = prefix() / "lib/quorrel/QuorrelSpeechProvider";
    fs::create_directories(plugin / "Resources");
    fs::copy_file(QUORREL_PROVIDER_PLUGIN, plugin / "QuorrelSpeechProvider.so");
    fs::create_directory_symlink(model_->dir(), plugin / "Resources/kelvane-31m-en");
    // copy_file creates no directories, so the program's own must exist first.
    fs::create_directories(program().parent_path());
    fs::copy_file(SD_QUORREL, program());
  }
  // The prefix goes first, since it holds a symlink into the model's directory.
  static void TearDownTestSuite() {
    delete root_;
    delete model_;
  }
  static fs::path prefix() { return root_->path() / "prefix"; }
  static fs::path program() { return prefix() / "lib/quorrel/speech-dispatcher/sd_quorrel"; }

  // The module, started as the server starts it, for a user of our own.
  std::unique_ptr<PipedProgram> module() {
    return std::make_unique<PipedProgram>(
        std::vector<std::string>{program().string(), "/etc/speech-dispatcher/modules/quorrel.conf"},
        platform::testing::environmentWith(
            {"HOME=" + home_.path().string(), "XDG_CACHE_HOME=" + (home_.path() / "cache").string()},
            {"HOME=", "XDG_"}),
        (home_.path() / "stderr").string());
  }

  // The reference is computed in this process from the same model directory that the plug-in's
  // symlink points to, so the two can be compared sample for sample.
  static std::vector<float> coreSamples(const std::string& voice, const std::string& request) {
    return quorrel::testing::coreSamples(model_->dir(), voice, request);
  }

  static Lines linesOf(const PipedProgram& c) { return testing::readTranscript(c.output()).lines; }
  // The predicate owns a copy of the line, as the view may not outlive the call. It searches the
  // whole output since the start, so it suits only lines that have not come before.
  static auto saw(std::string_view line) {
    return [line = std::string(line)](const std::string& out) { return hasLine(out, line); };
  }

  static inline vask::model_maker::TempModel* model_ = nullptr;
  static inline platform::testing::TempDir* root_ = nullptr;
  platform::testing::TempDir home_;
};

TEST_F(ModuleProcessTest, AnswersBadLinesWithA3xxSpeaksTheExtensionsSamplesAndQuits) {
  const std::unique_ptr<PipedProgram> m = module();
  ASSERT_TRUE(m->started());
  // The order matters: AUDIO before INIT gets 301, and so does a message before an output method
  // is set.
  m->send("INIT\nAUDIO\naudio_output_method=server\n.\n");
  ASSERT_TRUE(m->readUntil(saw("203 OK AUDIO INITIALIZED")));
  m->send("NONSENSE\nSET\nrate=quick\n.\n" + std::string(3 << 20, 'x') + "\nSET\nsynthesis_voice=Tovin\n.\n");
  // The refused SET block ends in 306 instead, so this line can only answer the last block, and
  // everything before it has been answered too.
  ASSERT_TRUE(m->readUntil(saw("203 OK SETTINGS RECEIVED")));
  EXPECT_EQ(linesOf(*m),
            (Lines{"299-QuorrelSpeechProvider: 6 voices", "299 OK LOADED SUCCESSFULLY",
                   "207 OK RECEIVING AUDIO SETTINGS", "203 OK AUDIO INITIALIZED", "300 ERR UNKNOWN COMMAND",
                   "203 OK RECEIVING SETTINGS", "306 ERR BAD SETTINGS", "304 ERR LINE TOO LONG",
                   "203 OK RECEIVING SETTINGS", "203 OK SETTINGS RECEIVED"}));

  // A message, then one that is not well-formed: spoken as its text.
  const std::pair<std::string, std::string> messages[] = {
      {"<speak>Hello there.</speak>", "<speak>Hello there.</speak>"},
      {"<speak>Hello <b>there.</speak>", "<speak> Hello  there. </speak>"},
  };
  // In the second request each tag has become a space: the one for <b> follows the space after
  // "Hello", which makes two.
  for (const auto& [message, request] : messages) {
    // Output accumulates, so without this offset the second round would stop at the first
    // message's 702 END.
    const size_t from = m->output().size();
    const std::vector<float> expected = coreSamples("Tovin", request);
    // Guards against an empty or near-empty reference, with which the comparison below would prove
    // little.
    ASSERT_GT(expected.size(), 2400u);
    m->send("SPEAK\n" + message + "\n.\n");
    ASSERT_TRUE(m->readUntil([from](const std::string& out) { return hasLine(out.substr(from), "702 END"); }));
    const testing::Transcript t = testing::readTranscript(m->output().substr(from));
    EXPECT_TRUE(t.wellFormed);
    EXPECT_EQ(t.lines.front(), "202 OK RECEIVING MESSAGE");
    // Events raised while the message block is open are held until this reply is out, so it comes
    // second even if audio is ready early.
    EXPECT_EQ(t.lines[1], "200 OK SPEAKING");
    // Equality needs a gain of 1: rendered() scales the samples at any other volume, and this test
    // sets none.
    EXPECT_EQ(t.audio, testing::pcm16Of(expected)) << message;
  }

  m->send("QUIT\n");
  ASSERT_TRUE(m->readUntil(saw("210 OK QUIT")));
  EXPECT_EQ(m->wait(), 0);
}

TEST_F(ModuleProcessTest, StopsAMessageMidwayKeepsServingAndEndsWithItsInput) {
  const std::unique_ptr<PipedProgram> m = module();
  m->send("INIT\nAUDIO\naudio_output_method=server\n.\n");
  // As the server sends a long text: a mark after each sentence.
  std::string text;
  for (int i = 1; i <= 12; ++i) {
    text += "This is sentence number " + std::to_string(i) + " of a long text.<mark name=\"__spd_" +
            std::to_string(i) + "\"/> ";
  }
  m->send("SPEAK\n<speak>" + text + "</speak>\n.\n");
  // Audio is let out only a limited lead ahead of the clock, so a text this long is still being
  // spoken when its first audio lines appear.
  ASSERT_TRUE(m->readUntil([](const std::string& out) {
    const auto lines = testing::readTranscript(out).lines;
    return std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("705"); }) >= 2;
  }));
  m->send("STOP\n");
  ASSERT_TRUE(m->readUntil(saw("703 STOP")));
  // Taken before the next message adds audio of its own.
  const size_t stoppedAt = testing::readTranscript(m->output()).audio.size();
  // Accepted only if the stop has cleared the speech; otherwise SPEAK gets 303.
  m->send("SPEAK\n<speak>Short.</speak>\n.\n");
  ASSERT_TRUE(m->readUntil(saw("702 END")));

  // The long message ended with its stop, a few seconds in; nothing of it
  // came after.
  const Lines lines = linesOf(*m);
  const auto stop = std::find(lines.begin(), lines.end(), "703 STOP");
  EXPECT_EQ(std::count(lines.begin(), stop, "702 END"), 0);
  // Any late audio or mark of the long message would stand between these two lines.
  EXPECT_EQ(*std::next(stop), "202 OK RECEIVING MESSAGE");
  // Five seconds at 24000 samples a second, 120000 samples.
  EXPECT_LT(stoppedAt, 24000u * 5);
  // No QUIT is sent here: the end of input alone must make the program exit with 0.
  m->closeInput();
  EXPECT_EQ(m->wait(), 0);
}

}  // namespace
}  // namespace quorrel::speechd

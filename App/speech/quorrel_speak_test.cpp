// quorrel-speak (the application's speech service as the application
// speaks alerts) run as a child on the tiny generated model, speaking the
// lines of its standard input into a WAV file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/wav.h"
#include "platform/testing/piped_program.h"
#include "platform/testing/run_program.h"
#include "platform/testing/temp_dir.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using platform::testing::PipedProgram;

// An install prefix holding the tiny model, a cache of its own and a WAV
// file for quorrel-speak to speak into.
class QuorrelSpeak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = vask::model_maker::TempModel::create();
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    model_ = new vask::model_maker::TempModel(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(model_, nullptr);
    const fs::path resources = prefix() / "lib/quorrel/QuorrelSpeechProvider/Resources";
    fs::create_directories(resources);
    fs::create_directory_symlink(model_->dir(), resources / "kelvane-31m-en");
  }

  fs::path prefix() const { return dir_.path() / "prefix"; }
  fs::path wav() const { return dir_.path() / "out.wav"; }
  fs::path errors() const { return dir_.path() / "err"; }
  std::string log() const { return platform::testing::fileContents(errors()); }

  // quorrel-speak speaking the lines of its standard input into wav().
  std::unique_ptr<PipedProgram> start() const {
    return std::make_unique<PipedProgram>(
        std::vector<std::string>{QUORREL_SPEAK, "--prefix", prefix().string(), "--out", wav().string(), "-"},
        platform::testing::environmentWith({"XDG_CACHE_HOME=" + (dir_.path() / "cache").string()},
                                           {"XDG_CACHE_HOME="}),
        errors());
  }
  // How many times the service's log holds `text`.
  size_t logged(const std::string& text) const {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  static inline vask::model_maker::TempModel* model_ = nullptr;
  platform::testing::TempDir dir_;
};

// Phrases in a row, each reported played as soon as the file has it (so
// that one's end and the next one's start come close together), a phrase
// of the cache among them: every one is reported played, and the file holds
// every sample the service said it played.
TEST_F(QuorrelSpeak, SpeaksEveryLineIntoTheWavFileAndReportsEachPlayed) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("Phrase number " + std::to_string(i) + " of the row.");
  lines.push_back(lines.front());
  auto speaker = start();
  ASSERT_TRUE(speaker->started());
  for (const std::string& line : lines) ASSERT_TRUE(speaker->send(line + "\n"));
  speaker->closeInput();
  EXPECT_EQ(speaker->wait(), 0) << log();

  std::string reports;
  for (size_t i = 0; i < lines.size(); ++i) reports += "played\n";
  EXPECT_EQ(speaker->outputToEnd(), reports) << log();
  const std::string all = log();
  size_t samples = 0;
  const std::string mark = "DirectPlay started voice=Arvelle samples=";
  for (size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
    samples += std::strtoul(all.c_str() + at + mark.size(), nullptr, 10);
  }
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(fs::file_size(wav()), base::wav::kFloatHeaderBytes + samples * sizeof(float));
}

// A line of more than a mebibyte is answered "failed" unspoken, without
// being kept whole, and the lines after it are spoken; one of exactly a
// mebibyte is read as any other (here: nothing to say).
TEST_F(QuorrelSpeak, ALineLongerThanAMebibyteFailsAndTheNextIsSpoken) {
  constexpr size_t kMebibyte = size_t{1} << 20;
  std::string words;
  while (words.size() < kMebibyte + kMebibyte / 4) words += "a long line of words ";
  auto speaker = start();
  ASSERT_TRUE(speaker->started());
  ASSERT_TRUE(speaker->send(std::string(kMebibyte, ' ') + "\n"));
  ASSERT_TRUE(speaker->send(std::string(kMebibyte + 1, ' ') + "\n"));
  ASSERT_TRUE(speaker->send(words + "\n"));
  ASSERT_TRUE(speaker->send("The line after them."));  // with no line end
  speaker->closeInput();

  const bool answered = speaker->readUntil(
      [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 3; }, 120);
  ASSERT_TRUE(answered) << "answers so far: " << speaker->output() << "\n"
                        << platform::testing::tailOfFile(errors());
  EXPECT_EQ(speaker->wait(), 1);  // not every line played
  EXPECT_EQ(speaker->outputToEnd(), "failed\nfailed\nplayed\n") << log();
  EXPECT_EQ(logged("quorrel-speak: a line of more than 1048576 bytes is not spoken"), 2u) << log();
  EXPECT_EQ(logged("DirectPlay started"), 1u) << platform::testing::tailOfFile(errors());
}

// Lines with nothing to say, of control characters (the speaker reads
// them as spaces) or of markup that says nothing, are passed over as blank
// lines are: no answer, no failure. A control character before words does
// not silence them.
TEST_F(QuorrelSpeak, LinesOfControlCharactersArePassedOver) {
  const std::string nothing[] = {
      std::string(2, '\0'),
      "\x01\x02\x7f",
      "\x1b \t\x08",
      "\xc2\x80\xc2\x9f",  // C1 controls
      "<speak> </b>",  // not well-formed: its tags read as spaces
      "<speak>\x01</speak>",
      "<speak></speak>",
      "<speak> </speak>",
      "<speak> <!-- c --> </speak>",
      "<speak><mark name=\"a\"/></speak>",
      "<speak><audio>x</audio></speak>",
  };
  auto speaker = start();
  ASSERT_TRUE(speaker->started());
  for (const std::string& line : nothing) ASSERT_TRUE(speaker->send(line + "\n"));
  ASSERT_TRUE(speaker->send(std::string(1, '\0') + "Words after a NUL.\n"));
  for (const std::string& line : nothing) ASSERT_TRUE(speaker->send(line + "\n"));
  speaker->closeInput();
  EXPECT_EQ(speaker->wait(), 0) << log();
  EXPECT_EQ(speaker->outputToEnd(), "played\n") << log();
  EXPECT_EQ(logged("DirectPlay started"), 1u) << log();
  EXPECT_EQ(logged("error:"), 0u) << log();
}

// A line that is not spoken is answered "failed" with a reason on standard
// error, also when the speaker says the reason only once (here: no model
// to load).
TEST_F(QuorrelSpeak, ALineNotSpokenIsAnsweredWithAReason) {
  fs::remove(prefix() / "lib/quorrel/QuorrelSpeechProvider/Resources/kelvane-31m-en");
  auto speaker = start();
  ASSERT_TRUE(speaker->started());
  ASSERT_TRUE(speaker->send("First line.\nSecond line.\n"));
  speaker->closeInput();
  EXPECT_EQ(speaker->wait(), 1) << log();
  EXPECT_EQ(speaker->outputToEnd(), "failed\nfailed\n") << log();
  EXPECT_EQ(logged("Missing bundled kelvane-31m-en resources"), 3u) << log();
  EXPECT_EQ(logged("quorrel-speak: the line was not spoken: Missing bundled kelvane-31m-en resources\n"), 2u)
      << log();
}

}  // namespace
}  // namespace quorrel

// quorrel-speak (the application's speech service as the application
// speaks alerts) run as a child on the tiny generated model, speaking the
// lines of its standard input into a WAV file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// Phrases in a row, each reported played as soon as the file has it (so
// that one's end and the next one's start come close together), a phrase
// of the cache among them: every one is reported played, and the file holds
// every sample the service said it played.
TEST(QuorrelSpeak, SpeaksEveryLineIntoTheWavFileAndReportsEachPlayed) {
  auto model = vask::model_maker::TempModel::create();
  ASSERT_TRUE(model.ok());
  platform::testing::TempDir dir;
  const fs::path prefix = dir.path() / "prefix", wav = dir.path() / "out.wav", err = dir.path() / "err";
  const fs::path resources = prefix / "lib/quorrel/QuorrelSpeechProvider/Resources";
  fs::create_directories(resources);
  fs::create_directory_symlink(model->dir(), resources / "kelvane-31m-en");

  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("Phrase number " + std::to_string(i) + " of the row.");
  lines.push_back(lines.front());
  platform::testing::PipedProgram speaker(
      {QUORREL_SPEAK, "--prefix", prefix.string(), "--out", wav.string(), "-"},
      platform::testing::environmentWith({"XDG_CACHE_HOME=" + (dir.path() / "cache").string()},
                                         {"XDG_CACHE_HOME="}),
      err);
  ASSERT_TRUE(speaker.started());
  for (const std::string& line : lines) ASSERT_TRUE(speaker.send(line + "\n"));
  speaker.closeInput();
  EXPECT_EQ(speaker.wait(), 0) << platform::testing::fileContents(err);

  std::string reports;
  for (size_t i = 0; i < lines.size(); ++i) reports += "played\n";
  EXPECT_EQ(speaker.output(), reports) << platform::testing::fileContents(err);
  const std::string log = platform::testing::fileContents(err);
  size_t samples = 0;
  const std::string mark = "DirectPlay started voice=Arvelle samples=";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    samples += std::strtoul(log.c_str() + at + mark.size(), nullptr, 10);
  }
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(fs::file_size(wav), base::wav::kFloatHeaderBytes + samples * sizeof(float));
}

}  // namespace
}  // namespace quorrel

#include "App/shell/legacy_voice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/temp_dir.h"
#include "platform/virtual_time.h"

namespace quorrel {
namespace {

using Strings = std::vector<std::string>;

class LegacyVoiceTest : public ::testing::Test {
 protected:
  LegacyVoiceTest() {
    std::ofstream(program_) << "#!/bin/false\n";
    chmod(program_.c_str(), 0755);
  }

  platform::testing::TempDir folder_;
  std::filesystem::path program_ = folder_.path() / "espeak-ng";
  platform::VirtualTime time;
  std::unique_ptr<platform::TaskQueue> queue = time.newQueue();
  platform::ScriptedProcessRunner runner;
};

TEST_F(LegacyVoiceTest, SpeaksEachTextAsOneArgumentAfterTheOptions) {
  EspeakLegacyVoice voice(runner, *queue, program_);
  voice.speak("-v Pardon me!");
  EXPECT_TRUE(runner.calls().empty());  // on its own queue
  time.runUntilIdle();
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].path, program_.string());
  EXPECT_EQ(runner.calls()[0].args, (Strings{"-v", "en-us", "--", "-v Pardon me!"}));
}

TEST_F(LegacyVoiceTest, StopDropsWhatIsNotYetSpoken) {
  EspeakLegacyVoice voice(runner, *queue, program_);
  voice.speak("one");
  voice.speak("two");
  voice.stop();
  voice.speak("three");
  time.runUntilIdle();
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args.back(), "three");
}

TEST_F(LegacyVoiceTest, WithoutTheProgramNothingRuns) {
  EspeakLegacyVoice voice(runner, *queue, folder_.path() / "missing");
  voice.speak("Pardon me!");
  time.runUntilIdle();
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace quorrel

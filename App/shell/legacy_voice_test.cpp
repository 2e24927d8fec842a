/*
 * Tests the voice in two ways. The fixture's tests use a scripted runner and a queue on virtual
 * time, so jobs wait until runUntilIdle() and the recorded calls show what would have been spoken.
 * The last test runs a real script on a real queue thread, because ending a phrase midway needs a
 * live process.
 */
#include "App/shell/legacy_voice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/queues.h"
#include "platform/testing/scripted_process_runner.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"

namespace quorrel {
namespace {

using Strings = std::vector<std::string>;

class LegacyVoiceTest : public ::testing::Test {
 protected:
  LegacyVoiceTest() {
    std::ofstream(program_) << "#!/bin/false\n";
    // The voice checks for an executable file before each run; the scripted runner only records
    // the call.
    chmod(program_.c_str(), 0755);
  }

  platform::testing::TempDir folder_;
  // Built from folder_, which must therefore be declared first.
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
  // "one" and "two" carry generation 0; this raises it to 1, which only "three" then matches.
  voice.stop();
  voice.speak("three");
  time.runUntilIdle();
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args.back(), "three");
}

TEST_F(LegacyVoiceTest, WithoutTheProgramNothingRuns) {
  EspeakLegacyVoice voice(runner, *queue, folder_.path() / "missing");
  EXPECT_FALSE(voice.isAvailable());
  voice.speak("Pardon me!");
  time.runUntilIdle();
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(EspeakLegacyVoice(runner, *queue, program_).isAvailable());
}

// With a real program that speaks for 20 s: stopping ends the phrase being
// spoken, and so does the end of the voice, so that quitting never waits
// for it.
TEST(EspeakLegacyVoiceProcess, StopAndQuittingEndThePhraseBeingSpoken) {
  platform::testing::TempDir folder;
  const std::filesystem::path program = folder.path() / "espeak-ng";
  const std::filesystem::path started = folder.path() / "started";
  // The fourth argument is the text, after "-v", "en-us" and "--", so each phrase started adds a
  // line. With exec, sleep takes over the shell's process, the one the runner started.
  std::ofstream(program) << "#!/bin/sh\necho \"$4\" >> '" << started.string()
                         << "'\nexec sleep 20\n";
  chmod(program.c_str(), 0755);
  const auto lines = [&] {
    std::ifstream in(started);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // Gives up after about 10 s and returns the count, so a failed assertion shows how far it got.
  const auto waitForLines = [&](int n) {
    for (int i = 0; i < 1000 && lines() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines();
  };

  const auto begin = std::chrono::steady_clock::now();
  platform::PosixProcessRunner runner(nullptr, {platform::seconds(0.02), platform::seconds(1)});
  {
    platform::SerialQueue queue("test.legacy-voice");
    EspeakLegacyVoice voice(runner, queue, program);
    voice.speak("one");
    // "one" must be running before stop(), or it would merely be dropped from the queue.
    ASSERT_EQ(waitForLines(1), 1);
    voice.stop();
    voice.speak("two");
    ASSERT_EQ(waitForLines(2), 2);  // "one" ended early: the queue went on
  }  // the voice goes, then its queue, whose thread "two" was holding
  // A single phrase left to finish would take 20 s and break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorrel

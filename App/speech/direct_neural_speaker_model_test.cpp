// The speech service on the real engine with the tiny generated model.
#include <gtest/gtest.h>

#include "App/speech/direct_neural_speaker.h"
#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/virtual_time.h"
#include "tools/make_model/model_maker.h"

namespace quorrel {
namespace {

TEST(DirectNeuralSpeakerModel, ARepeatedPhraseComesFromMemoryThenFromDiskInANewSpeaker) {
  platform::testing::TempDir prefix, caches;
  ASSERT_TRUE(vask::model_maker::write_model(
                  prefix.path() / "lib/quorrel/QuorrelSpeechProvider/Resources/kelvane-31m-en", {})
                  .ok());
  platform::VirtualTime time;
  auto queue = time.newQueue();
  platform::testing::FakeAudio audio;
  auto log = std::make_shared<platform::MemoryLogSink>();
  auto make = [&] {
    return DirectNeuralSpeaker::create({*queue, *queue, *queue, time, audio.factory(), kelvaneEngineApi(),
                                        prefix.path(), caches.path(), log});
  };

  // The engine lives as long as the process, like the speaker that loads it.
  static auto* const owner = new std::shared_ptr<DirectNeuralSpeaker>(make());
  DirectNeuralSpeaker* speaker = owner->get();
  const SynthesisResult first = speaker->synthesizeSamples("tovin", "Hello there.");
  ASSERT_FALSE(first.samples.empty());
  EXPECT_FALSE(first.cached);
  const SynthesisResult second = speaker->synthesizeSamples("tovin", "Hello there.");
  EXPECT_TRUE(second.cached);
  EXPECT_EQ(second.samples, first.samples);

  auto restarted = make();  // a new process, the same caches folder
  const SynthesisResult fromDisk = restarted->synthesizeSamples("Tovin (Neural)", "Hello there.");
  EXPECT_TRUE(fromDisk.cached);
  EXPECT_EQ(fromDisk.samples, first.samples);
  EXPECT_EQ(log->messages(platform::LogLevel::Error), std::vector<std::string>{});
  EXPECT_EQ(log->messages().size(), 1u);  // the one engine load
}

}  // namespace
}  // namespace quorrel

// The speech service on its real queues, driven from several threads at
// once, with the engine and the audio output faked.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "App/speech/direct_neural_speaker.h"
#include "platform/queues.h"
#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "speech/core/testing/fake_engine.h"

namespace quorrel {
namespace {
namespace fs = std::filesystem;

TEST(DirectNeuralSpeakerThreads, SpeakStopAndSynthesiseFromManyThreads) {
  platform::testing::TempDir prefix, caches;
  const fs::path model = prefix.path() / "lib/quorrel/QuorrelSpeechProvider/Resources/kelvane-31m-en";
  fs::create_directories(model);
  std::ofstream{model / "model.q8.gguf"};

  platform::SerialQueue synth("test.synth"), playback("test.playback");
  platform::ConcurrentQueue utility("test.utility", 2);
  testing::FakeEngine engine;
  platform::testing::FakeAudio audio;
  auto log = std::make_shared<platform::MemoryLogSink>();
  auto speaker = DirectNeuralSpeaker::create({synth, playback, utility, platform::systemClock(),
                                              audio.factory(), engine.api(), prefix.path(),
                                              caches.path(), log});

  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<bool> speaking{true};
  std::thread player([&] {
    while (speaking) {
      if (!audio.finishNext()) std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      speaker->prewarmAsync();
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "Phrase " + std::to_string(i % 5) + ".";
        speaker->speak("halvin", "Alert " + std::to_string(t) + "." + std::to_string(i), false);
        speaker->speak("tovin", text, true);
        if (i % 3 == t % 3) speaker->stop();
        EXPECT_FALSE(speaker->synthesizeSamples("linnow", text).samples.empty());
      }
    });
  }
  for (std::thread& c : callers) c.join();

  // Alerts go to synthesis one after another, as playback makes room: wait
  // until every one has been handed to the player.
  const auto alerts = [&] {
    size_t n = 0;
    for (const std::string& line : log->messages()) {
      n += line.starts_with("DirectPlay started voice=Halvin") ? 1 : 0;
    }
    return n;
  };
  platform::testing::waitFor([&] { return alerts() >= size_t{kThreads * kRounds}; }, 60,
                             std::chrono::milliseconds(5));
  // Then whatever was still under way has run once a task behind it on
  // both queues has.
  std::promise<void> drained;
  synth.post([&] { playback.post([&] { drained.set_value(); }); });
  drained.get_future().wait();
  speaking = false;
  player.join();

  EXPECT_EQ(alerts(), size_t{kThreads * kRounds});  // alerts survive every stop
  EXPECT_EQ(engine.creates(), 1);
  EXPECT_EQ(engine.outstanding(), 0);
  // A report still running on the playback queue may hold the last
  // reference: the speaker goes there, before the fakes it uses.
  speaker.reset();
  std::promise<void> gone;
  playback.post([&] { gone.set_value(); });
  gone.get_future().wait();
}

}  // namespace
}  // namespace quorrel

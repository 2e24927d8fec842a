// The extension's three threads at once: a host thread sending requests,
// cancels and resets, the unit's synthesis queue running them through the
// engine manager (on a fake engine), and a render thread pulling audio.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Extension/provider/audio_unit_factory.h"
#include "Extension/provider/kelvane_engine_manager.h"
#include "Extension/provider/neural_speech_audio_unit.h"
#include "Extension/provider/provider_interface.h"
#include "platform/testing/memory_log_sink.h"
#include "speech/core/sample_processing.h"
#include "speech/core/testing/fake_engine.h"

namespace quorrel {
namespace {

TEST(ProviderThreadsTest, LastRequestArrivesWholeWhateverCameBefore) {
  testing::FakeEngine fake;
  auto log = std::make_shared<platform::MemoryLogSink>();
  KelvaneEngineManager manager(fake.api(), [] { return std::optional<std::string>("/m"); },
                               std::nullopt, log);
  NeuralSpeechAudioUnit::Services services = extensionServices(manager);
  services.logSink = log;
  UnitError error;
  auto unit = NeuralSpeechAudioUnit::create({}, services, &error);
  ASSERT_NE(unit, nullptr);
  const RenderBlock block = unit->internalRenderBlock();

  const std::string finalText = "The last words of this test.";
  std::atomic<bool> hostDone{false};
  std::thread host([&] {
    for (int i = 0; i < 60; ++i) {
      unit->synthesizeSpeechRequest({"Request number " + std::to_string(i % 7) + ".", "tovin", ""});
      if (i % 5 == 1) unit->cancelSpeechRequest();
      if (i % 11 == 3) unit->reset();
      if (i % 13 == 4) unit->deallocateRenderResources();
    }
    unit->synthesizeSpeechRequest({finalText, "tovin", ""});
    hostDone = true;
  });

  // Everything the render thread hears, until a call that began after the
  // last request was sent completes. The last request's samples (the ramp
  // of the fake engine, levelled) must end it, followed only by the silence
  // of the completing call.
  std::vector<float> heard;
  const size_t frames = 97;
  std::thread render([&] {
    std::vector<float> buffer(frames);
    for (bool last = false; !last;) {
      last = hostDone;
      QuorrelAudioBufferList list{1, {{1, static_cast<uint32_t>(frames * 4), buffer.data()}}};
      uint32_t flags = 0;
      block(&flags, nullptr, static_cast<uint32_t>(frames), 0, &list);
      heard.insert(heard.end(), buffer.begin(), buffer.end());
      last = last && flags == QUORREL_RENDER_ACTION_OFFLINE_COMPLETE;
    }
  });
  host.join();
  render.join();

  const std::vector<float> expected =
      normalizeLoudness(testing::FakeEngine::defaultReply(finalText).samples);
  ASSERT_NE(expected.back(), 0.0f);
  size_t padding = 0;
  while (padding < heard.size() && heard[heard.size() - 1 - padding] == 0.0f) ++padding;
  EXPECT_LT(padding, frames);
  ASSERT_GE(heard.size(), expected.size() + padding);
  const auto end = heard.end() - static_cast<long>(padding);
  EXPECT_EQ(std::vector<float>(end - static_cast<long>(expected.size()), end), expected);
  EXPECT_EQ(fake.outstanding(), 0);
}

// A request longer than a stretch: synthesis hands stretches over while the
// render thread pulls, waiting whenever it is a stretch ahead; what is heard
// is every stretch, in order, without a gap.
TEST(ProviderThreadsTest, ALongRequestStreamsToTheRenderThread) {
  testing::FakeEngine fake;
  auto log = std::make_shared<platform::MemoryLogSink>();
  KelvaneEngineManager manager(fake.api(), [] { return std::optional<std::string>("/m"); },
                               std::nullopt, log);
  std::string text;
  for (int i = 0; i < 60; ++i) text += std::string(200, 'a' + i % 26) + ". ";
  size_t stretches = 0;
  std::vector<float> expected;
  manager.synthesize("Tovin", text, 1.0f, {}, [&](std::vector<float> samples, bool, bool) {
    ++stretches;
    expected.insert(expected.end(), samples.begin(), samples.end());
    return true;
  });
  ASSERT_EQ(stretches, 2u);

  NeuralSpeechAudioUnit::Services services = extensionServices(manager);
  services.logSink = log;
  auto unit = NeuralSpeechAudioUnit::create({}, services, nullptr);
  const RenderBlock block = unit->internalRenderBlock();
  unit->synthesizeSpeechRequest({text, "tovin", ""});
  std::vector<float> heard;
  std::vector<float> buffer(16384);
  for (uint32_t flags = 0; flags != QUORREL_RENDER_ACTION_OFFLINE_COMPLETE;) {
    QuorrelAudioBufferList list{1, {{1, static_cast<uint32_t>(buffer.size() * 4), buffer.data()}}};
    block(&flags, nullptr, static_cast<uint32_t>(buffer.size()), 0, &list);
    heard.insert(heard.end(), buffer.begin(), buffer.begin() + list.mBuffers[0].mDataByteSize / 4);
  }
  EXPECT_TRUE(heard == expected);
  EXPECT_EQ(heard.size(), expected.size());
}

// Releasing a unit through the C table ends its request and returns only
// when its synthesis has stopped: nothing of it runs once the host goes on
// (and, at the end of main, exits).
TEST(ProviderThreadsTest, ReleaseEndsTheUnitsWorkBeforeItReturns) {
  testing::FakeEngine fake;
  std::atomic<int> inPiece{0}, piecesDone{0};
  fake.onSynth([&](const std::string&) {
    ++inPiece;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++piecesDone;
  });
  auto log = std::make_shared<platform::MemoryLogSink>();
  KelvaneEngineManager manager(fake.api(), [] { return std::optional<std::string>("/m"); },
                               std::nullopt, log);
  NeuralSpeechAudioUnit::Services services = extensionServices(manager);
  services.logSink = log;
  AudioUnitFactory factory(services);
  const QuorrelProviderFactory f = providerInterface(factory);

  const std::string text = std::string(200, 'a') + ". " + std::string(200, 'b') + ".";
  const QuorrelSpeechRequest request{text.c_str(), "tovin", nullptr};
  constexpr int kRounds = 4;
  for (int round = 1; round <= kRounds; ++round) {
    QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
    ASSERT_NE(unit, nullptr);
    f.synthesizeSpeechRequest(unit, &request);
    while (inPiece < round) std::this_thread::yield();
    f.releaseAudioUnit(unit);
    EXPECT_EQ(piecesDone.load(), round);  // the piece in progress ended first
    EXPECT_EQ(fake.calls().size(), static_cast<size_t>(round));  // and no other began
  }

  // Requests, cancels and releases in quick turns, on the host's thread.
  for (int i = 0; i < 100; ++i) {
    QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
    const std::string said = "Turn " + std::to_string(i % 3) + ".";
    const QuorrelSpeechRequest quick{said.c_str(), "tovin", nullptr};
    f.synthesizeSpeechRequest(unit, &quick);
    if (i % 2 == 0) f.cancelSpeechRequest(unit);
    f.releaseAudioUnit(unit);
  }
  EXPECT_EQ(fake.outstanding(), 0);
  EXPECT_EQ(factory.audioUnit(), nullptr);
}

}  // namespace
}  // namespace quorrel

// Drives a unit through the plug-in's C table with arbitrary interleavings
// of requests, cancels, resets, synthesis runs and render calls with
// arbitrary frame counts and buffer lists, and checks every render call
// against a model of the request in progress: what lands in each buffer, the
// byte sizes, the end flag, and that nothing is written past a buffer's
// capacity (AddressSanitizer watches the exact-size allocations).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Extension/provider/audio_unit_factory.h"
#include "Extension/provider/provider_interface.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/virtual_time.h"

namespace {

using namespace quorrel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The fake synthesizer's answer to a request text: its length and values
// follow from the text, every value exact and non-zero.
std::vector<float> samplesFor(const std::string& text) {
  const size_t marker = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  std::vector<float> out((marker * 131) % 3001);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>((marker + 1) * 4096 + i % 4096);
  return out;
}

struct Model {
  bool inFlight = false;
  std::string pendingText;
  std::vector<float> pcm;
  size_t cursor = 0;
};

struct OwnedBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  uint32_t capacity = 0;
};

void renderOnce(FuzzedDataProvider& in, const QuorrelRenderBlock& block, Model& model) {
  const uint32_t frames = in.ConsumeBool() ? in.ConsumeIntegral<uint32_t>()
                                           : in.ConsumeIntegralInRange<uint32_t>(0, 1200);
  const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  std::vector<OwnedBuffer> owned(count);
  std::vector<unsigned char> listBytes(sizeof(QuorrelAudioBufferList) + count * sizeof(QuorrelAudioBuffer));
  auto* list = reinterpret_cast<QuorrelAudioBufferList*>(listBytes.data());
  list->mNumberBuffers = count;
  for (uint32_t i = 0; i < count; ++i) {
    QuorrelAudioBuffer& b = list->mBuffers[i];
    b = {1, 0, nullptr};
    const int kind = in.ConsumeIntegralInRange(0, 3);  // 0 none, 1 alias of the first, else own
    if (kind == 0) continue;
    if (kind == 1 && i > 0 && list->mBuffers[0].mData != nullptr) {
      b = list->mBuffers[0];
      continue;
    }
    owned[i].capacity = in.ConsumeIntegralInRange<uint32_t>(0, 6000);
    owned[i].bytes.reset(new unsigned char[owned[i].capacity]);
    std::memset(owned[i].bytes.get(), 0xAB, owned[i].capacity);
    b.mDataByteSize = owned[i].capacity;
    b.mData = owned[i].bytes.get();
  }
  std::vector<uint32_t> capacities(count);
  for (uint32_t i = 0; i < count; ++i) capacities[i] = list->mBuffers[i].mDataByteSize;

  uint32_t flags = 0;
  check(block.render(block.context, &flags, nullptr, frames, 0, list, nullptr, nullptr) == 0);

  if (count == 0 || list->mBuffers[0].mData == nullptr) {
    check(flags == QUORREL_RENDER_ACTION_OFFLINE_COMPLETE);
    return;
  }
  const uint32_t n = std::min(frames, capacities[0] / 4);
  std::vector<float> expected(n, 0.0f);
  size_t take = 0;
  if (!model.inFlight) {
    take = std::min<size_t>(n, model.pcm.size() - model.cursor);
    std::copy_n(model.pcm.begin() + static_cast<long>(model.cursor), take, expected.begin());
    model.cursor += take;
  }
  const bool finished = !model.inFlight && model.cursor == model.pcm.size();
  check(flags == (finished ? QUORREL_RENDER_ACTION_OFFLINE_COMPLETE : 0u));

  // Every buffer holds the frames (speech, then silence) within its
  // capacity; the byte sizes count the speech.
  const QuorrelAudioBuffer& first = list->mBuffers[0];
  check(first.mDataByteSize == take * 4);
  check(n == 0 || std::memcmp(first.mData, expected.data(), n * 4) == 0);
  for (uint32_t i = 1; i < count; ++i) {
    const QuorrelAudioBuffer& b = list->mBuffers[i];
    if (b.mData == nullptr) continue;
    const uint32_t bytes = std::min(n * 4, capacities[i]);
    check(b.mDataByteSize == std::min<uint32_t>(static_cast<uint32_t>(take * 4), capacities[i]));
    check(bytes == 0 || std::memcmp(b.mData, expected.data(), bytes) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  platform::VirtualTime time;
  NeuralSpeechAudioUnit::Services services;
  services.synthesize = [](const std::string&, const std::string& text, float,
                           const std::function<bool()>&, const SampleSink& deliver) {
    deliver(samplesFor(text), true, true);
  };
  services.makeQueue = [&](const std::string&) { return time.newQueue(); };
  services.logSink = std::make_shared<platform::MemoryLogSink>();
  services.clock = &time;
  services.longestRenderWait = platform::seconds(0);
  AudioUnitFactory factory(services);
  const QuorrelProviderFactory f = providerInterface(factory);
  QuorrelAudioUnit* unit = f.createAudioUnitWithComponentDescription(f.factory, nullptr, nullptr);
  check(unit != nullptr);
  const QuorrelRenderBlock block = f.internalRenderBlock(unit);

  Model model;
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        const std::string text(1, static_cast<char>(in.ConsumeIntegralInRange<int>('a', 'z')));
        const QuorrelSpeechRequest request{text.c_str(), "tovin", nullptr};
        f.synthesizeSpeechRequest(unit, &request);
        model = Model{true, text, {}, 0};
        break;
      }
      case 1:
        (in.ConsumeBool() ? f.cancelSpeechRequest : f.reset)(unit);
        model = Model{};
        break;
      case 2:
        time.runUntilIdle();
        if (model.inFlight) model = Model{false, "", samplesFor(model.pendingText), 0};
        break;
      default:
        renderOnce(in, block, model);
    }
  }
  block.release(block.context);
  f.releaseAudioUnit(unit);
  return 0;
}

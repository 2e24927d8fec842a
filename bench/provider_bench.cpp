// The speech extension as the system meets it: a provider audio unit with the
// process's engine manager on the reference-size generated model
// (build/models/reference, generated there when missing; VASK_BENCH_MODEL
// names another model directory), a request, and render calls of 512 frames
// pulled on this thread until the unit flags the end.
//
//   BM_ProviderFirstAudio  per phrase, first uncached, then again (a memory
//                          hit): the time from the request to the first
//                          render call that is not silent ("*_first_ms")
//                          and the longest render call ("*_worst_wait_ms").
//                          The reference, measured in the same run on a
//                          second engine, is the engine's own synthesis of
//                          the same text ("engine_ms"); "*_ratio" divides
//                          by it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Extension/provider/kelvane_engine_manager.h"
#include "Extension/provider/neural_speech_audio_unit.h"
#include "Extension/provider/provider_interface.h"
#include "bench/bench_util.h"
#include "platform/testing/memory_log_sink.h"
#include "speech/core/engine_api.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorrel::NeuralSpeechAudioUnit;

constexpr uint32_t kFrames = 512;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Heard {
  double firstMs = 0;      // request to the first call that is not silent
  double worstWaitMs = 0;  // the longest render call
};

Heard speak(NeuralSpeechAudioUnit& unit, const quorrel::RenderBlock& block, const std::string& text) {
  std::vector<float> buffer(kFrames);
  Heard heard;
  bool audible = false;
  const Clock::time_point start = Clock::now();
  unit.synthesizeSpeechRequest({text, "com.tanwhisk.quorrel.provider.arvelle", ""});
  for (uint32_t flags = 0; flags != QUORREL_RENDER_ACTION_OFFLINE_COMPLETE;) {
    QuorrelAudioBufferList list{1, {{1, kFrames * 4, buffer.data()}}};
    const Clock::time_point before = Clock::now();
    block(&flags, nullptr, kFrames, 0, &list);
    const Clock::time_point after = Clock::now();
    heard.worstWaitMs = std::max(heard.worstWaitMs, ms(after - before));
    if (!audible && std::any_of(buffer.begin(), buffer.end(), [](float x) { return x != 0; })) {
      audible = true;
      heard.firstMs = ms(after - start);
    }
  }
  return heard;
}

// The engine's own time for `text`, on an engine of its own.
double engineMs(KelvaneEngine* engine, const std::string& text) {
  float* samples = nullptr;
  size_t count = 0;
  char err[quorrel::kEngineErrorBufferSize] = "";
  const Clock::time_point start = Clock::now();
  kelvane_ausp_synth(engine, "Arvelle", text.c_str(), &samples, &count, err, sizeof err);
  const double took = ms(Clock::now() - start);
  kelvane_ausp_free_pcm(samples, count);
  return took;
}

void BM_ProviderFirstAudio(benchmark::State& state) {
  const fs::path* model = bench::reference_model();
  if (model == nullptr) return state.SkipWithError("no model");
  char pattern[] = "/tmp/provider-bench-XXXXXX";
  const fs::path caches = ::mkdtemp(pattern);
  quorrel::KelvaneEngineManager manager(
      quorrel::kelvaneEngineApi(), [&] { return std::optional<std::string>(model->string()); }, caches,
      std::make_shared<platform::MemoryLogSink>());
  NeuralSpeechAudioUnit::Services services = quorrel::extensionServices(manager);
  services.logSink = std::make_shared<platform::MemoryLogSink>();
  auto unit = NeuralSpeechAudioUnit::create({}, services, nullptr);
  const quorrel::RenderBlock block = unit->internalRenderBlock();

  char err[quorrel::kEngineErrorBufferSize] = "";
  KelvaneEngine* reference = kelvane_ausp_create(model->c_str(), err, sizeof err);
  if (reference == nullptr) return state.SkipWithError(err);
  speak(*unit, block, "Warming up the voice.");  // loads the engine, primes the voice
  engineMs(reference, "Warming up the voice.");

  double engine = 0;
  Heard uncached, cached;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "Phrase number " + std::to_string(n++) +
                             " tells the quick brown fox to jump over the lazy dog.";
    engine += engineMs(reference, text);
    const Heard u = speak(*unit, block, text);
    const Heard c = speak(*unit, block, text);
    uncached.firstMs += u.firstMs;
    cached.firstMs += c.firstMs;
    uncached.worstWaitMs = std::max(uncached.worstWaitMs, u.worstWaitMs);
    cached.worstWaitMs = std::max(cached.worstWaitMs, c.worstWaitMs);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine / runs;
  state.counters["uncached_first_ms"] = uncached.firstMs / runs;
  state.counters["uncached_worst_wait_ms"] = uncached.worstWaitMs;
  state.counters["cached_first_ms"] = cached.firstMs / runs;
  state.counters["cached_worst_wait_ms"] = cached.worstWaitMs;
  state.counters["uncached_first_ratio"] = uncached.firstMs / engine;
  state.counters["uncached_worst_wait_ratio"] = uncached.worstWaitMs / (engine / runs);
  state.counters["cached_first_ratio"] = cached.firstMs / engine;
  state.counters["cached_worst_wait_ratio"] = cached.worstWaitMs / (engine / runs);
  fs::remove_all(caches);
}
BENCHMARK(BM_ProviderFirstAudio)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A repeated phrase through the application's speech service
// (synthesizeSamples) on the reference-size generated model, per second of
// audio ("ms_per_audio_s"), against the engine synthesising it in the same
// run ("vs_engine": the share of the engine's cost):
//
//   BM_Engine      no cache: the engine speaks the phrase (the reference).
//   BM_MemoryHit   the phrase from the memory cache.
//   BM_DiskHit     the phrase from the disk cache (a new speaker each time,
//                  so memory is empty; the file is in the page cache).
//
// Target: both hits well under 1 ms per second of audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "App/speech/direct_neural_speaker.h"
#include "bench/bench_util.h"
#include "platform/queues.h"
#include "platform/testing/fake_audio.h"
#include "platform/testing/memory_log_sink.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPhrase = "Pardon me! You have a new message from the build server.";
constexpr double kSampleRate = 24000;

// What the speakers run on: an install prefix whose plug-in resources link
// to the reference model, and a caches folder.
struct Setup {
  platform::testing::TempDir prefix, caches;
  platform::SerialQueue synth{"bench.synth"}, playback{"bench.playback"};
  platform::testing::FakeAudio audio;
  std::shared_ptr<platform::MemoryLogSink> log = std::make_shared<platform::MemoryLogSink>();

  explicit Setup(const fs::path& model) {
    const fs::path resources = prefix.path() / "lib/quorrel/QuorrelSpeechProvider/Resources";
    fs::create_directories(resources);
    fs::create_directory_symlink(model, resources / "kelvane-31m-en");
  }

  std::shared_ptr<quorrel::DirectNeuralSpeaker> speaker(bool diskCache) {
    return quorrel::DirectNeuralSpeaker::create(
        {synth, playback, platform::backgroundQueue(), platform::systemClock(), audio.factory(),
         quorrel::kelvaneEngineApi(), prefix.path(),
         diskCache ? std::optional(caches.path()) : std::nullopt, log});
  }
};

Setup* setup(benchmark::State& state) {
  static const std::unique_ptr<Setup> s = [] {
    const fs::path* model = bench::reference_model();
    return model != nullptr ? std::make_unique<Setup>(*model) : nullptr;
  }();
  if (!s) state.SkipWithError("no model");
  return s.get();
}

// Milliseconds per second of audio of `n` syntheses of `samples` samples in `elapsed`.
double msPerAudioSecond(Clock::duration elapsed, int64_t n, size_t samples) {
  return std::chrono::duration<double, std::milli>(elapsed).count() /
         (static_cast<double>(n) * static_cast<double>(samples) / kSampleRate);
}

// The engine's cost on the phrase, measured once per run.
double engineMsPerAudioSecond(Setup& s) {
  static const double cost = [&s] {
    auto speaker = s.speaker(false);
    speaker->prewarmAsync();
    speaker->synthesizeSamples("tovin", "Warming up.");
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      auto fresh = s.speaker(false);  // empty memory cache, no disk cache
      const auto start = Clock::now();
      const size_t n = fresh->synthesizeSamples("tovin", kPhrase).samples.size();
      best = std::min(best, msPerAudioSecond(Clock::now() - start, 1, n));
    }
    return best;
  }();
  return cost;
}

void report(benchmark::State& state, Setup& s, Clock::duration elapsed, size_t samples) {
  const double cost = msPerAudioSecond(elapsed, state.iterations(), samples);
  state.counters["audio_s"] = static_cast<double>(samples) / kSampleRate;
  state.counters["ms_per_audio_s"] = cost;
  state.counters["vs_engine"] = cost / engineMsPerAudioSecond(s);
}

void BM_Engine(benchmark::State& state) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  engineMsPerAudioSecond(*s);
  Clock::duration elapsed{};
  size_t samples = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto speaker = s->speaker(false);
    speaker->synthesizeSamples("tovin", "Warming up.");  // loads the engine
    state.ResumeTiming();
    const auto start = Clock::now();
    samples = speaker->synthesizeSamples("tovin", kPhrase).samples.size();
    elapsed += Clock::now() - start;
  }
  report(state, *s, elapsed, samples);
}

void BM_MemoryHit(benchmark::State& state) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  engineMsPerAudioSecond(*s);
  auto speaker = s->speaker(false);
  const size_t samples = speaker->synthesizeSamples("tovin", kPhrase).samples.size();
  const auto start = Clock::now();
  for (auto _ : state) {
    auto r = speaker->synthesizeSamples("tovin", kPhrase);
    benchmark::DoNotOptimize(r.samples.data());
  }
  report(state, *s, Clock::now() - start, samples);
}

void BM_DiskHit(benchmark::State& state) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  engineMsPerAudioSecond(*s);
  const size_t samples = s->speaker(true)->synthesizeSamples("tovin", kPhrase).samples.size();
  Clock::duration elapsed{};
  for (auto _ : state) {
    state.PauseTiming();
    auto speaker = s->speaker(true);  // memory empty, the file on disk
    state.ResumeTiming();
    const auto start = Clock::now();
    auto r = speaker->synthesizeSamples("tovin", kPhrase);
    elapsed += Clock::now() - start;
    if (!r.cached) state.SkipWithError("missed the disk cache");
  }
  report(state, *s, elapsed, samples);
}

}  // namespace

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MemoryHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DiskHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

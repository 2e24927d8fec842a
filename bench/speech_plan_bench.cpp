// The speech-dispatcher module's reading of a message that is not
// well-formed SSML, as it reads one before it answers SPEAK: the refused
// plan, then the lenient document and its plan. 1 MiB messages, each
// against 1 MiB of letters read in the same run ("vs_letters"):
//
//   BM_MalformedMessage/letters     "aaaa..." (the reference itself)
//   BM_MalformedMessage/ampersands  "&&&&...": every byte may begin a
//                                   reference, none ends one
//
// Target: "vs_letters" about 1 (the reading is linear in the message).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "Extension/speechd/speech_plan.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorrel::speechd::lenientDocument;
using quorrel::speechd::planSpeech;

constexpr size_t kMessageBytes = size_t{1} << 20;

// Seconds to read `message` as the module does.
double readingSeconds(const std::string& message) {
  const Clock::time_point start = Clock::now();
  auto plan = planSpeech(message, 1.0);
  if (!plan.ok()) plan = planSpeech(lenientDocument(message), 1.0);
  benchmark::DoNotOptimize(plan);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MalformedMessage(benchmark::State& state, char byte) {
  const std::string letters(kMessageBytes, 'a');
  const std::string message(kMessageBytes, byte);
  double reference = 0, took = 0;
  for (auto _ : state) {
    reference += readingSeconds(letters);
    const double seconds = readingSeconds(message);
    took += seconds;
    state.SetIterationTime(seconds);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ms"] = 1000 * took / runs;
  state.counters["letters_ms"] = 1000 * reference / runs;
  state.counters["vs_letters"] = took / reference;
}
BENCHMARK_CAPTURE(BM_MalformedMessage, letters, 'a')
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MalformedMessage, ampersands, '&')
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

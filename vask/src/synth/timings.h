// Where the engine spends its time, for benchmarks: engine creation by
// phase, and the two workers of a generation by what they do and how long
// they wait on each other.
//
//   timings::enable(true);
//   timings::reset();
//   ... speak ...
//   timings::Totals steps = timings::total(timings::Span::kStep);
//   double ms_per_frame = steps.ns / 1e6 / steps.units;
//
// Off by default; while off, recording costs one relaxed atomic load. The
// figures are process-wide sums since the last reset, gathered with relaxed
// atomics from any thread; they never influence what is computed.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vask::synth::timings {

enum class Span : uint8_t {
  // Engine creation (SynthBuilder::build).
  kOpenWeights,     // the weights file's table
  kTokenizer,       // the tokenizer file
  kLoadModel,       // the TTS model's weights
  kSpeakerEncoder,  // the voice encoder's weights
  kConditions,      // conditioners, checkpoint voices and conditions
  kVoiceFiles,      // the voice files
  kCheckUnused,     // the unused-tensor check
  // Generation.
  kPrime,           // a voice fed into a fresh state (primed-state cache miss)
  kSessionState,    // the primed state copied into a session's buffers
  kTextPrompt,      // a chunk's text prompt; units: positions
  kStep,            // a generation step; units: frames
  kDecode,          // a codec call with its post-processing; units: frames
  kGeneratorWait,   // the generator held by a full frame queue or the first-audio signal
  kDecoderWait,     // the decoder waiting for frames
  kCount
};

struct Totals {
  int64_t ns = 0;        // summed duration
  int64_t count = 0;     // occurrences
  int64_t units = 0;     // summed work units (see Span)
  int64_t first_ns = 0;  // duration of the first occurrence since reset()
};

// The decoder calls by frames decoded: entry n counts calls of n frames,
// the last entry those of that many or more.
using Batches = std::array<int64_t, 17>;

void enable(bool on);
bool enabled();
// Zeroes every figure.
void reset();
Totals total(Span span);
Batches decode_batches();

// Adds one occurrence.
void add(Span span, std::chrono::nanoseconds duration, int64_t units);
void add_batch(size_t frames);

// Times its own life as one occurrence of `span`, when enabled at its start.
class Scope {
 public:
  explicit Scope(Span span, int64_t units = 0);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Span span_;
  int64_t units_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vask::synth::timings

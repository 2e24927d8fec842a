/*
 * Levels speech samples and changes their rate with functions that keep no state between calls.
 * Levelling takes two passes, one to measure peak and energy and one to apply a single gain with a
 * soft limit; resampling reads the input at evenly spaced positions and blends neighbours.
 */
#include "speech/core/sample_processing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorrel {
namespace {

constexpr float kActivityThreshold = 0.003f;
constexpr float kSilenceFloor = 0.00001f;
constexpr float kTargetRms = 0.15f;
constexpr float kPeakTarget = 0.88f;
constexpr float kMaxGain = 5.5f;
constexpr float kKnee = 0.85f;
constexpr float kKneeWidth = 0.1f;
// Equals the knee plus its width, the value the tanh curve approaches.
constexpr float kCeiling = 0.95f;
constexpr float kRateDeadBand = 0.03f;
constexpr float kSlowestRate = 0.65f;
constexpr float kFastestRate = 1.75f;

}  // namespace

std::vector<float> normalizeLoudness(std::vector<float> samples) {
  if (samples.empty()) return samples;

  float peak = 0.0f;
  double sumSquares = 0.0, activeSumSquares = 0.0;
  size_t active = 0;
  for (const float x : samples) {
    const float m = std::fabs(x);
    peak = std::max(peak, m);
    const double sq = static_cast<double>(x) * static_cast<double>(x);
    sumSquares += sq;
    if (m > kActivityThreshold) {
      activeSumSquares += sq;
      ++active;
    }
  }
  // With no active sample the mean covers all samples, which avoids a division by zero.
  const double meanSquare = active > 0 ? activeSumSquares / static_cast<double>(active)
                                       : sumSquares / static_cast<double>(samples.size());
  const float rms = static_cast<float>(std::sqrt(meanSquare));
  // Written as a negation so that NaN also returns here; past it, rms and peak are above zero and
  // can be divided by.
  if (!(rms >= kSilenceFloor)) return samples;

  const float gain = std::min({kTargetRms / rms, kPeakTarget / peak, kMaxGain});
  for (float& x : samples) {
    float y = x * gain;
    const float m = std::fabs(y);
    // A magnitude of 0.88 becomes 0.85 + 0.1 * tanh(0.3), about 0.879.
    if (m > kKnee) y = std::copysign(kKnee + kKneeWidth * std::tanh((m - kKnee) / kKneeWidth), y);
    x = std::max(std::min(y, kCeiling), -kCeiling);
  }
  return samples;
}

std::vector<float> resampleRate(std::span<const float> samples, float rate) {
  const size_t n = samples.size();
  // The negated test also sends a NaN rate down the copying path.
  if (n == 0 || !(std::fabs(rate - 1.0f) > kRateDeadBand)) {
    return std::vector<float>(samples.begin(), samples.end());
  }
  const float r = rate >= kFastestRate ? kFastestRate : std::max(rate, kSlowestRate);
  // Rounds down, but to no less than one: 10 samples at 1.75 give 5.
  const size_t length = std::max<size_t>(1, static_cast<size_t>(static_cast<float>(n) / r));
  const float last = static_cast<float>(n - 1);

  std::vector<float> out(length);
  for (size_t i = 0; i < length; ++i) {
    // Held to the last sample: with 4 samples at 0.65, position 5 * 0.65 = 3.25 becomes 3.
    const float p = std::min(static_cast<float>(i) * r, last);
    const size_t i0 = static_cast<size_t>(p);
    const size_t i1 = std::min(i0 + 1, n - 1);
    const float f = p - static_cast<float>(i0);
    out[i] = f * samples[i1] + (1.0f - f) * samples[i0];
  }
  return out;
}

float rootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (const float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace quorrel

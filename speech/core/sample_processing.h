// What every synthesis goes through on its way out of a host: levelling to
// one speech loudness (once, before caching) and the speaking-rate change
// (on every request, after the cache, so one cached phrase serves every
// rate). Mono 32-bit float samples at 24000 Hz.
#pragma once

#include <span>
#include <vector>

namespace quorrel {

// Brings the RMS of the active samples (magnitude above 0.003) to 0.15,
// with the gain bounded by 5.5 and by the peak reaching 0.88, then passes
// magnitudes above 0.85 through a soft limiter and clamps to +-0.95.
// Samples whose RMS is below 1e-5 (or not a number) come back unchanged.
std::vector<float> normalizeLoudness(std::vector<float> samples);

// Linear-interpolation resampling by `rate` (duration and pitch change
// together): a rate within 0.03 of 1 (or not a number) changes nothing;
// other rates are clamped to 0.65..1.75.
std::vector<float> resampleRate(std::span<const float> samples, float rate);

// The root mean square, summed in order in doubles; 0 for no samples.
float rootMeanSquare(std::span<const float> samples);

}  // namespace quorrel

// Audio helpers for voice prompts.
//
//   std::vector<float> prompt(recording.begin(), recording.begin() + n);
//   RETURN_IF_ERROR(utils::normalize_loudness(prompt, 24000));   // in place
//
// Generated speech never passes through here; the hosts level their own
// output.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/error.h"

namespace vask::utils {

// Target integrated loudness of a voice prompt, in LUFS.
inline constexpr double kTargetLufs = -18.0;
// Below this RMS (after the mean is removed) a recording is too quiet to
// measure and is only mean-removed.
inline constexpr float kQuietRms = 0.002f;

// Brings mono `samples` at `sample_rate` Hz to kTargetLufs, in place: removes
// the mean, then, unless the RMS is below kQuietRms or the EBU R128
// integrated loudness L cannot be measured (too short, all below the gates),
// multiplies every sample by 10^((kTargetLufs - L) / 20) without clipping.
// Fails, leaving the samples mean-removed, with the meter's error when it
// refuses the rate or the samples. Empty input is left alone. Non-finite
// samples give non-finite results: callers refuse such input first.
tensor::Status normalize_loudness(std::span<float> samples, uint32_t sample_rate);

}  // namespace vask::utils

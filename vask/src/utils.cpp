/*
 * Brings one channel of samples to the target loudness in place. The mean is removed first, then
 * integrated loudness is measured with libebur128 and one gain is applied to the whole clip.
 */
#include "vask/src/utils.h"

#include <ebur128.h>

#include <cmath>
#include <memory>
#include <string>

namespace vask::utils {
namespace {

struct MeterDeleter {
  // ebur128_destroy takes the address of the handle and clears it, so it works on the local copy.
  void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

std::string meter_error(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

tensor::Status normalize_loudness(std::span<float> samples, uint32_t sample_rate) {
  if (samples.empty()) return {};
  double sum = 0.0;
  for (float s : samples) sum += s;
  const auto mean = static_cast<float>(sum / static_cast<double>(samples.size()));
  for (float& s : samples) s -= mean;

  double squares = 0.0;
  for (float s : samples) squares += static_cast<double>(s) * static_cast<double>(s);
  const auto rms = static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
  // Quiet input returns without gain, though its mean is already removed.
  if (rms < kQuietRms) return {};

  Meter meter(ebur128_init(1, sample_rate, EBUR128_MODE_I));
  if (!meter) {
    return tensor::fail("loudness meter: cannot measure 1 channel at " + std::to_string(sample_rate) +
                        " Hz");
  }
  const int added = ebur128_add_frames_float(meter.get(), samples.data(), samples.size());
  if (added != EBUR128_SUCCESS) return tensor::fail("loudness meter: " + meter_error(added));
  double loudness = 0.0;
  // A clip without a usable loudness, such as one too short to measure, is left unscaled and still
  // counts as success.
  if (ebur128_loudness_global(meter.get(), &loudness) != EBUR128_SUCCESS) return {};
  if (!std::isfinite(loudness)) return {};
  // Decibels to amplitude: 6 dB below target gives 10^(6 / 20), about 2.
  const auto gain = static_cast<float>(std::pow(10.0, (kTargetLufs - loudness) / 20.0));
  if (!std::isfinite(gain)) return {};
  for (float& s : samples) s *= gain;
  return {};
}

}  // namespace vask::utils

#include "vask/src/codec.h"

#include <cmath>
#include <limits>

namespace vask {

tensor::Result<std::optional<CodecResampling>> codec_resampling(const CodecConfig& config) {
  uint64_t hop = 1;
  for (uint64_t r : config.ratios) {
    if (r != 0 && hop > std::numeric_limits<uint64_t>::max() / r) {
      return tensor::fail("the config's codec ratios multiply beyond 64 bits");
    }
    hop *= r;
  }
  if (hop == 0) return tensor::fail("the config's codec ratios contain 0");
  const double steps = static_cast<double>(config.sample_rate) / static_cast<double>(hop);
  if (!(std::fabs(steps - config.frame_rate) > 0.01)) return std::optional<CodecResampling>();
  const double ratio = steps / config.frame_rate;
  // Cut toward zero; negative and NaN give 0, too large gives the largest value.
  uint64_t stride = 0;
  if (ratio >= 18446744073709551616.0) {
    stride = std::numeric_limits<uint64_t>::max();
  } else if (ratio >= 1.0) {
    stride = static_cast<uint64_t>(ratio);
  }
  if (stride == 0) {
    return tensor::fail("the config's codec frame rate " + std::to_string(config.frame_rate) +
                        " is above its step rate " + std::to_string(steps) +
                        "; the codec cannot resample to it");
  }
  if (stride > std::numeric_limits<uint64_t>::max() / 2) {
    return tensor::fail("the config's codec resampling stride is too large");
  }
  return std::optional<CodecResampling>(CodecResampling{stride, 2 * stride});
}

}  // namespace vask

// Flow network building blocks: configuration types.
#pragma once

#include <cstdint>

namespace vask {

// Normalisation inside the flow network's timestep embedders. Written in
// "config.json" by name: "rms", "rms_var".
enum class TimeRmsNorm : uint8_t {
  kRms,     // divide by the root mean square
  kRmsVar,  // divide by the square root of the unbiased variance
};

}  // namespace vask

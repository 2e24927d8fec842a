// Numeric conversions shared by the engine.
//
// Converting a double to an integer type with a plain cast is undefined when
// the value is NaN or outside the type's range. Every such conversion in the
// engine goes through saturating_cast, which defines all of them:
//
//   uint64_t stride = saturating_cast<uint64_t>(steps / frame_rate);  // cut toward zero
//   uint64_t size = saturating_cast<uint64_t>(round_half_away(x));    // to nearest
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace vask {

// `v` cut toward zero and clamped to T's range: NaN gives 0, values at or
// below T's minimum give the minimum (0 for unsigned T), values at or above
// its maximum give the maximum. Infinities saturate like large finite values.
template <std::integral T>
constexpr T saturating_cast(double v) {
  if (v != v) return 0;  // NaN
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  // lo is 0 or -2^(bits-1), and hi + 1 is a power of two: both exact doubles.
  constexpr double lo_d = static_cast<double>(lo);
  constexpr double hi_plus_one = static_cast<double>(hi / 2 + 1) * 2.0;
  if (v <= lo_d) return lo;
  if (v >= hi_plus_one) return hi;
  // Inside (lo - 1, hi + 1) the truncated value is representable.
  return static_cast<T>(v);
}

// `v` as a signed count, or nothing when it exceeds INT64_MAX.
inline std::optional<int64_t> to_signed(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// `v` rounded to the nearest integer, halves away from zero (NaN stays NaN).
inline double round_half_away(double v) { return std::round(v); }

}  // namespace vask

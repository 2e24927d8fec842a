/*
 * Pins the behaviour of the numeric conversions at the edges where a plain cast would be undefined
 * or would round differently. One table runs each double through three target types, so a row can
 * show a value that fits one type and saturates another. The rounding and signed-count tests cover
 * ties, NaN and the INT64_MAX boundary.
 */
#include "vask/src/num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vask {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SaturatingCast, CutsTowardZeroAndClampsEverythingElse) {
  struct Case {
    double v;
    uint64_t u64;
    int64_t i64;
    uint8_t u8;
  };
  const Case cases[] = {
      {2.9, 2, 2, 2},
      {-2.9, 0, -2, 0},
      {-0.5, 0, 0, 0},
      {0.0, 0, 0, 0},
      {255.99, 255, 255, 255},
      {256.0, 256, 256, 255},
      {kNaN, 0, 0, 0},
      {kInf, UINT64_MAX, INT64_MAX, 255},
      {-kInf, 0, INT64_MIN, 0},
      {18446744073709551616.0, UINT64_MAX, INT64_MAX, 255},               // 2^64
      {18446744073709549568.0, 18446744073709549568ull, INT64_MAX, 255},  // largest below 2^64
      {9223372036854775808.0, 9223372036854775808ull, INT64_MAX, 255},    // 2^63
      {-9223372036854775808.0, 0, INT64_MIN, 0},                          // -2^63
      {-1e300, 0, INT64_MIN, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_cast<uint64_t>(c.v), c.u64) << c.v;
    EXPECT_EQ(saturating_cast<int64_t>(c.v), c.i64) << c.v;
    // The narrow type shows clamping rather than wrapping: 256.0 fits both 64-bit types but gives
    // 255 here, where keeping the low byte would give 0.
    EXPECT_EQ(saturating_cast<uint8_t>(c.v), c.u8) << c.v;
  }
}

TEST(RoundHalfAway, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(round_half_away(1920.5), 1921.0);
  EXPECT_EQ(round_half_away(-0.5), -1.0);
  EXPECT_EQ(round_half_away(2.4999), 2.0);
  EXPECT_TRUE(std::isnan(round_half_away(kNaN)));
}

TEST(ToSigned, RefusesCountsAboveInt64Max) {
  EXPECT_EQ(to_signed(0), 0);
  EXPECT_EQ(to_signed(uint64_t(INT64_MAX)), INT64_MAX);
  // The addition is done in uint64_t because adding 1 to INT64_MAX as a signed value would
  // overflow.
  EXPECT_FALSE(to_signed(uint64_t(INT64_MAX) + 1).has_value());
}

}  // namespace
}  // namespace vask

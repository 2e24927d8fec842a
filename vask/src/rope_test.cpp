/*
 * Checks the rotary tables against double-precision values, then the rotation itself, then the
 * refusal of inputs that do not fit. The central property is that rotating several time steps in
 * one pass equals rotating them one at a time, which streaming relies on.
 */
#include "vask/src/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vask {
namespace {

using tensor::Tensor;

// Fixed, uneven test data: 7 and 13 have no common factor, so the values run through -6 to 6 in a
// scattered order (-6, 1, -5, ...) before repeating, each times `scale`.
std::vector<float> ramp(int64_t n, float scale) {
  std::vector<float> v(n);
  for (int64_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 7) % 13 - 6);
  return v;
}

TEST(RotaryEmbedding, TablesFollowPositionAndFrequency) {
  auto r = RotaryEmbedding::create(8, 0, 3, 10000.0f);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->cos().shape(), (tensor::Shape{3, 4}));
  const std::vector<float> c = r->cos().to_vector(), s = r->sin().to_vector();
  // Position 0 turns nothing.
  for (int i = 0; i < 4; ++i) {
    // Exact comparison is right here: the angle is exactly 0 in every column.
    EXPECT_EQ(c[i], 1.0f);
    EXPECT_EQ(s[i], 0.0f);
  }
  // Frequencies 1, 0.1, 0.01, 0.001 at positions 1 and 2.
  const double inv[4] = {1, 0.1, 0.01, 0.001};
  for (int t = 1; t < 3; ++t)
    for (int i = 0; i < 4; ++i) {
      // The table is computed in 32-bit floats and the expected value in doubles, so a small
      // tolerance is needed.
      EXPECT_NEAR(c[t * 4 + i], std::cos(t * inv[i]), 1e-6) << t << " " << i;
      EXPECT_NEAR(s[t * 4 + i], std::sin(t * inv[i]), 1e-6) << t << " " << i;
    }
  // Odd widths drop the last element; tiny sizes give empty tables.
  auto odd = RotaryEmbedding::create(5, 0, 2, 10000.0f);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->cos().shape(), (tensor::Shape{2, 2}));
  // Width 1 gives 1 / 2 = 0 columns and count 0 gives no rows; the start of 4 has no effect.
  auto none = RotaryEmbedding::create(1, 4, 0, 10000.0f);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->sin().shape(), (tensor::Shape{0, 0}));
}

// The head counts of q and k differ on purpose, and the start is not 0, so a position counted from
// the wrong origin shows up.
TEST(RotaryEmbedding, OnePassEqualsSingleSteps) {
  const int64_t b = 2, t = 5, hq = 4, hk = 2, d = 6;
  const uint64_t start = 37;
  auto q = Tensor::from_data({b, t, hq, d}, ramp(b * t * hq * d, 0.25f));
  auto k = Tensor::from_data({b, t, hk, d}, ramp(b * t * hk * d, -0.5f));
  ASSERT_TRUE(q.ok() && k.ok());
  auto all = RotaryEmbedding::create(d, start, t, 500.0f);
  ASSERT_TRUE(all.ok());
  auto whole = all->forward(*q, *k);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  EXPECT_EQ(whole->first.shape(), q->shape());
  EXPECT_EQ(whole->second.shape(), k->shape());
  for (int64_t i = 0; i < t; ++i) {
    auto one = RotaryEmbedding::create(d, start + i, 1, 500.0f);
    ASSERT_TRUE(one.ok());
    // narrow() keeps the time dimension with length 1, so the slice is still 4-D as rotate()
    // requires.
    auto qi = q->narrow(1, i, 1), ki = k->narrow(1, i, 1);
    auto step = one->forward(*qi, *ki);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    // The results must match exactly, since both tables derive the angle from the same absolute
    // position by the same float steps.
    EXPECT_EQ(step->first.to_vector(), whole->first.narrow(1, i, 1)->to_vector()) << i;
    EXPECT_EQ(step->second.to_vector(), whole->second.narrow(1, i, 1)->to_vector()) << i;
  }
  // Pairs are interleaved: the first pair of position `start` turns by start radians.
  const float x0 = q->to_vector()[0], x1 = q->to_vector()[1];
  const double a = static_cast<double>(start);
  // Column 0 has frequency 500^0 = 1, so the angle is 37 whatever the period. From ramp(), x0 is
  // -1.5 and x1 is 0.25.
  EXPECT_NEAR(whole->first.to_vector()[0], x0 * std::cos(a) - x1 * std::sin(a), 1e-4);
  EXPECT_NEAR(whole->first.to_vector()[1], x0 * std::sin(a) + x1 * std::cos(a), 1e-4);
}

TEST(RotaryEmbedding, RefusesMisfitInputs) {
  // Two rows and 4 / 2 = 2 columns: only a head width of 4 and at most two time steps fit.
  auto r = RotaryEmbedding::create(4, 0, 2, 10000.0f);
  ASSERT_TRUE(r.ok());
  struct Case {
    tensor::Shape shape;
  } cases[] = {
      {{1, 3, 1, 4}},  // more positions than table rows
      {{1, 2, 1, 6}},  // head width does not fit the tables
      {{1, 2, 1, 3}},  // odd head width
      {{2, 4}},        // not 4-D
  };
  for (const Case& c : cases) {
    auto x = Tensor::zeros(c.shape);
    ASSERT_TRUE(x.ok());
    EXPECT_FALSE(r->rotate(*x).ok()) << c.shape.to_string();
  }
}

}  // namespace
}  // namespace vask

/*
 * Checks Q8Linear at two levels: the stored bytes of the quantised weight, and the output of
 * forward() against the float layer it was made from. A last test covers sources that must be
 * refused. The byte-level test depends on the block layout that block() decodes.
 */
#include "vask/src/q8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tensor/quant.h"

namespace vask {
namespace {

using tensor::Shape;
using tensor::Tensor;

// Scale and values of block `b` of row `r` of the layer's Q8_0 weight.
struct Block {
  float d;
  std::vector<int> q;
};
// A block takes 34 bytes: a 2-byte f16 scale, then 32 signed bytes. `r` must be below the output
// width and `b` below the input width / 32.
Block block(const Q8Linear& layer, int64_t r, int64_t b) {
  const tensor::QMatrix& w = layer.layer().qweight();
  const uint8_t* p = w.data.get() + r * w.row_bytes() + b * 34;
  uint16_t h;
  // Copying the bytes avoids reading a uint16_t through a pointer that may not be aligned for it.
  std::memcpy(&h, p, 2);
  Block out{tensor::f16_to_f32(h), {}};
  // The cast restores the sign: byte 0x81 reads as -127, not 129.
  for (int i = 0; i < 32; ++i) out.q.push_back(static_cast<int8_t>(p[2 + i]));
  return out;
}

TEST(Q8Linear, EncodesBlocksAsQ8_0) {
  // Row 1 starts at index 64. Its column 5 is element 5 of block 0, and column 40 is element 40 -
  // 32 = 8 of block 1.
  std::vector<float> w(2 * 64, 0.0f);
  w[64 + 5] = -2.54f;   // row 1, block 0
  w[64 + 40] = 1.27f;   // row 1, block 1
  w[64 + 41] = 0.5f;
  auto weight = Tensor::from_data(Shape{2, 64}, w);
  ASSERT_TRUE(weight.ok());
  auto q = Q8Linear::from_weight(*weight);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  EXPECT_EQ(q->in_features(), 64);
  EXPECT_EQ(q->out_features(), 2);
  EXPECT_EQ(q->layer().weight_type(), tensor::DType::kQ8_0);
  EXPECT_FALSE(q->layer().bias().defined());

  const Block zeros = block(*q, 0, 0);
  EXPECT_EQ(zeros.d, 0.0f);
  EXPECT_EQ(zeros.q, std::vector<int>(32, 0));
  const Block b0 = block(*q, 1, 0);
  // The largest magnitude maps to 127, so the scale is 2.54 / 127 = 0.02. The round trip through
  // f16 gives the expected value the same rounding as the stored one.
  EXPECT_EQ(b0.d, tensor::f16_to_f32(tensor::f32_to_f16(0.02f)));
  EXPECT_EQ(b0.q[5], -127);
  const Block b1 = block(*q, 1, 1);
  EXPECT_EQ(b1.q[8], 127);
  EXPECT_EQ(b1.q[9], 50);  // 0.5 / 0.01
  EXPECT_EQ(b1.q[0], 0);

  // The source weight is untouched.
  EXPECT_EQ(weight->to_vector(), w);
}

TEST(Q8Linear, ForwardApproximatesTheFloatLayer) {
  const int64_t out = 3, in = 64;
  std::vector<float> wv(out * in), xv(2 * 5 * in);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = std::sin(0.37f * static_cast<float>(i));
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.11f * static_cast<float>(i));
  auto w = Tensor::from_data(Shape{out, in}, wv);
  auto b = Tensor::from_data(Shape{out}, std::vector<float>{0.5f, -1.0f, 2.0f});
  auto x = Tensor::from_data(Shape{2, 5, in}, xv);
  ASSERT_TRUE(w.ok() && b.ok() && x.ok());
  auto layer = tensor::Linear::from_f32(*w, *b);
  ASSERT_TRUE(layer.ok());
  auto q = Q8Linear::from_linear(*layer);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  EXPECT_TRUE(q->layer().bias().defined());

  auto expected = layer->forward(*x);
  auto got = q->forward(*x);
  ASSERT_TRUE(expected.ok() && got.ok());
  EXPECT_EQ(got->shape(), (Shape{2, 5, out}));
  const std::vector<float> e = expected->to_vector(), g = got->to_vector();
  // Weights lie within 1 in magnitude, so a scale is at most about 0.0079 and a weight is off by
  // about 0.004 at most. Over 64 inputs that could add up to 0.25; the bound of 0.05 relies on
  // errors of both signs largely cancelling.
  for (size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(g[i], e[i], 0.05f) << i;

  // This input has the right width but only one dimension; the next has two dimensions but width
  // 32 instead of 64.
  auto flat = Tensor::from_data(Shape{in}, std::vector<float>(in, 1.0f));
  EXPECT_FALSE(q->forward(*flat).ok());
  auto narrow = Tensor::from_data(Shape{1, 32}, std::vector<float>(32, 1.0f));
  EXPECT_FALSE(q->forward(*narrow).ok());
  EXPECT_FALSE(Q8Linear().forward(*x).ok());
}

TEST(Q8Linear, RefusesWeightsItCannotEncode) {
  // In turn: a width that is not a multiple of 32, one dimension, and no dimensions.
  const Shape bad[] = {Shape{4, 48}, Shape{64}, Shape{}};
  for (const Shape& s : bad) {
    auto w = Tensor::zeros(s);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(Q8Linear::from_weight(*w).ok()) << s.to_string();
  }
  auto ok = Tensor::zeros(Shape{4, 64});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(Q8Linear::from_weight(*ok).ok());
  auto quantised = tensor::Linear::quantize(tensor::DType::kQ8_0, *ok);
  ASSERT_TRUE(quantised.ok());
  EXPECT_FALSE(Q8Linear::from_linear(*quantised).ok());
}

}  // namespace
}  // namespace vask

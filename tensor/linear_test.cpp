/*
 * Runs Linear layers on repeatable pseudo-random inputs and compares each result with one worked
 * out separately. For approximate results the reference is a plain double-precision sum over the
 * weights, with a tolerance built from the quantisation step of each block. Where the arithmetic
 * must agree exactly, as between pool sizes, views and copies, or stored and freshly quantised
 * blocks, equality is required. The kernel level is state outside the layers, so the test that
 * changes it sets it back at its end.
 */
#include "tensor/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/quant.h"

namespace tensor {
namespace {

constexpr DType kBlockFormats[] = {DType::kQ4_0, DType::kQ4_1, DType::kQ5_0, DType::kQ5_1, DType::kQ8_0,
                                   DType::kQ8_1, DType::kQ4_K, DType::kQ5_K, DType::kQ6_K, DType::kQ8_K};

std::string name(DType t) { return std::string(dtype_info(t)->name); }

// Fills the vector from a 64-bit linear congruential generator, so the same n and seed give the
// same values. The low bits of such a generator repeat quickly, so only the top 24 of the 64 are
// used. A float holds 24 bits exactly: 0 becomes -1, 0x800000 becomes 0 and 0xFFFFFF becomes 1 -
// 2^-23.
std::vector<float> noise(int64_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<float>((s >> 40) & 0xFFFFFF) / float(1 << 23) - 1.0f;  // [-1, 1)
  }
  return v;
}

Tensor tensor_of(const Shape& shape, uint32_t seed) {
  auto t = Tensor::from_data(shape, noise(*shape.checked_numel(), seed));
  EXPECT_TRUE(t.ok());
  return *t;
}

// Decodes all rows in one call, which works because rows are whole blocks stored back to back with
// no padding between them.
Tensor f32_of(const QMatrix& q) {
  std::vector<float> v(q.rows * q.cols);
  EXPECT_TRUE(to_f32(q.dtype, q.data.get(), v.data(), static_cast<int64_t>(v.size())).ok());
  return *Tensor::from_data({q.rows, q.cols}, v);
}

// Largest |value| of each block of `block` values.
std::vector<float> block_amax(const std::vector<float>& v, int64_t block) {
  // The length must be a multiple of `block`, since the division rounds down and a partial last
  // block would have no entry. 1536 values in blocks of 32 give 48 entries, and value 40 counts
  // towards entry 1.
  std::vector<float> out(v.size() / block, 0.0f);
  for (size_t i = 0; i < v.size(); ++i) out[i / block] = std::max(out[i / block], std::fabs(v[i]));
  return out;
}

TEST(Linear, Q8_0ForwardMatchesFloatWithinQuantisationError) {
  const int64_t in = 256, out = 70;
  const Tensor w = tensor_of({out, in}, 1);
  const Tensor b = tensor_of({out}, 2);
  const Tensor x = tensor_of({2, 3, in}, 3);
  auto layer = Linear::quantize(DType::kQ8_0, w, b);
  ASSERT_TRUE(layer.ok()) << layer.error().to_string();
  EXPECT_TRUE(layer->is_quantized());
  EXPECT_EQ(layer->weight_type(), DType::kQ8_0);
  // 256 columns are 8 blocks of 34 bytes (32 one-byte codes and a two-byte f16 scale), so 272
  // bytes.
  EXPECT_EQ(layer->qweight().row_bytes(), in / 32 * 34);
  auto y = layer->forward(x);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  ASSERT_EQ(y->shape(), (Shape{2, 3, out}));

  // Each operand is off by at most 0.6·d per value (half a step plus the f16
  // rounding of d = amax/127 of its block), so an output is off by at most
  // Σ |x|·ew + |w|·ex + ew·ex, plus float rounding.
  const std::vector<float> xv = x.to_vector(), wv = w.to_vector(), bv = b.to_vector(), yv = y->to_vector();
  const std::vector<float> xa = block_amax(xv, 32), wa = block_amax(wv, 32);
  // The leading axes 2 x 3 flatten to six rows in row-major order.
  for (int64_t r = 0; r < 6; ++r) {
    for (int64_t o = 0; o < out; ++o) {
      double exact = bv[o], bound = 1e-5;
      for (int64_t i = 0; i < in; ++i) {
        const double xi = xv[r * in + i], wi = wv[o * in + i];
        // No block spans two rows because `in` is a multiple of 32, so the flat index finds the
        // block: r = 1, i = 40 is value 296, in block 9. A block whose largest magnitude is 1
        // gives an error of 0.6 / 127, about 0.0047 per value.
        const double ex = 0.6 * xa[(r * in + i) / 32] / 127, ew = 0.6 * wa[(o * in + i) / 32] / 127;
        exact += xi * wi;
        bound += std::fabs(xi) * ew + std::fabs(wi) * ex + ew * ex;
      }
      ASSERT_NEAR(yv[r * out + o], exact, bound) << r << " " << o;
    }
  }
}

// Taking the decoded weights as the reference removes the weights' own error from the comparison,
// so one bound serves the coarse 4-bit formats as well as the 8-bit ones. The 512 columns are
// whole blocks in each format.
TEST(Linear, EveryFormatMatchesItsDequantisedWeights) {
  const int64_t in = 512, out = 9;
  const Tensor w = tensor_of({out, in}, 4);
  const Tensor x = tensor_of({3, in}, 5);
  const std::vector<float> xv = x.to_vector();
  for (DType t : kBlockFormats) {
    auto layer = Linear::quantize(t, w);
    ASSERT_TRUE(layer.ok()) << name(t) << ": " << layer.error().to_string();
    auto y = layer->forward(x);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    const std::vector<float> wd = f32_of(layer->qweight()).to_vector(), yv = y->to_vector();
    // Only the activations' quantisation separates the two (0.6·d per value,
    // d = amax/127 per block of the activation type), and the f16 block sums
    // of Q8_1 (well under 1e-3 of the magnitude).
    const int64_t ab = type_traits(type_traits(t)->vec_dot_type)->block_elems;
    const std::vector<float> xa = block_amax(xv, ab);
    for (int64_t r = 0; r < 3; ++r) {
      for (int64_t o = 0; o < out; ++o) {
        double exact = 0, bound = 0, mag = 0;
        for (int64_t i = 0; i < in; ++i) {
          const double p = double(xv[r * in + i]) * wd[o * in + i];
          exact += p;
          // The sum of magnitudes keeps the relative slack meaningful when products cancel: +2 and
          // -2 sum to 0 but still allow 4e-3.
          mag += std::fabs(p);
          bound += std::fabs(wd[o * in + i]) * 0.6 * xa[(r * in + i) / ab] / 127;
        }
        EXPECT_NEAR(yv[r * out + o], exact, bound + 1e-3 * mag) << name(t) << " " << r << " " << o;
      }
    }
  }
}

TEST(Linear, TilingAndThreadsNeverChangeResults) {
  const int64_t in = 512, out = 1030;  // not a multiple of any tile
  const Tensor w = tensor_of({out, in}, 6);
  auto layer = Linear::quantize(DType::kQ8_0, w);
  ASSERT_TRUE(layer.ok());
  std::vector<KernelLevel> levels = {KernelLevel::kReference};
  // Levels above what this CPU supports are left out, as their instructions could not run here.
  // The comparison relies on the levels being ordered.
  for (KernelLevel l : {KernelLevel::kAvx2, KernelLevel::kAvx512})
    if (best_kernel_level() >= l) levels.push_back(l);
  Pool one(1), four(4);
  for (KernelLevel level : levels) {
    set_kernel_level(level);
    // The reference kernel must be of the level just set, since levels may differ in the last bits
    // and the check below is exact.
    const VecDotFn dot = vec_dot_kernel(DType::kQ8_0, level);
    for (int64_t m : {1, 5, 37}) {
      const Tensor x = tensor_of({m, in}, 7 + static_cast<uint32_t>(m));
      auto y1 = layer->forward(x, one);
      auto y4 = layer->forward(x, four);
      ASSERT_TRUE(y1.ok() && y4.ok());
      const std::vector<float> a = y1->to_vector(), b = y4->to_vector();
      // Comparing bytes is stricter than comparing floats: it also tells 0.0 from -0.0.
      ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
          << kernel_level_name(level) << " rows " << m;

      // Every output equals the single-row dot product of its row pair.
      const std::vector<float> xv = x.to_vector();
      // Holds one quantised row, 512 / 32 * 34 = 544 bytes, and is overwritten for each r.
      std::vector<uint8_t> xq(in / 32 * 34);
      const int64_t rb = layer->qweight().row_bytes();
      for (int64_t r = 0; r < m; ++r) {
        ASSERT_TRUE(quantize(DType::kQ8_0, xv.data() + r * in, xq.data(), in).ok());
        // The layer has no bias, so an output is the bare dot product. Weight row o starts at byte
        // o * rb, row 3 at 1632.
        for (int64_t o = 0; o < out; ++o)
          ASSERT_EQ(a[r * out + o], dot(in, layer->qweight().data.get() + o * rb, xq.data()))
              << kernel_level_name(level) << " rows " << m << " at " << r << ", " << o;
      }
    }
  }
  // The level would otherwise stay as the loop left it for the tests that follow.
  set_kernel_level(best_kernel_level());
}

TEST(Linear, ShapesAndViews) {
  const int64_t in = 64, out = 5;
  auto layer = Linear::quantize(DType::kQ8_0, tensor_of({out, in}, 8), tensor_of({out}, 9));
  ASSERT_TRUE(layer.ok());
  const Tensor x = tensor_of({in, 4}, 10);  // columns are the rows we want
  auto xt = x.transpose(0, 1);
  ASSERT_TRUE(xt.ok());
  ASSERT_FALSE(xt->is_contiguous());
  auto from_view = layer->forward(*xt);
  auto from_copy = layer->forward(*xt->contiguous());
  ASSERT_TRUE(from_view.ok() && from_copy.ok());
  EXPECT_EQ(from_view->shape(), (Shape{4, out}));
  // Exact equality holds because both calls quantise the same row values, whatever the strides
  // they are read through.
  EXPECT_EQ(from_view->to_vector(), from_copy->to_vector());

  // Row 2 of the transposed view has no batch axis, so the output has none either. It must equal
  // elements 10 to 14 of the batch result.
  auto row = xt->index(0, 2);  // rank 1
  ASSERT_TRUE(row.ok());
  auto y1 = layer->forward(*row);
  ASSERT_TRUE(y1.ok());
  ASSERT_EQ(y1->shape(), (Shape{out}));
  for (int64_t o = 0; o < out; ++o) EXPECT_EQ(y1->to_vector()[o], from_copy->to_vector()[2 * out + o]);

  // A batch of no rows is valid input: the leading axes are kept and only the last one changes.
  auto none = layer->forward(*Tensor::zeros({0, 3, in}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->shape(), (Shape{0, 3, out}));
}

TEST(Linear, FromStoredBlocks) {
  const int64_t in = 256, out = 7;
  const Tensor w = tensor_of({out, in}, 11);
  const Tensor x = tensor_of({2, in}, 12);
  for (DType t : {DType::kQ8_0, DType::kQ4_K, DType::kQ6_K}) {
    auto q = QMatrix::quantize(t, w);
    ASSERT_TRUE(q.ok());
    // A file buffer at an odd offset: blocks need no alignment.
    const int64_t bytes = q->rows * q->row_bytes();
    // The array form of the deleter is needed because the memory comes from new[].
    std::shared_ptr<uint8_t> file(new uint8_t[bytes + 1], std::default_delete<uint8_t[]>());
    std::memcpy(file.get() + 1, q->data.get(), bytes);
    // The aliasing pointer points one byte in but shares ownership of the whole buffer, so the
    // layer's copy keeps it alive.
    std::shared_ptr<const uint8_t> at(file, file.get() + 1);
    auto stored = Linear::from_blocks(t, out, in, at, bytes);
    auto made = Linear::quantize(t, w);
    ASSERT_TRUE(stored.ok() && made.ok()) << name(t);
    EXPECT_EQ(stored->forward(x)->to_vector(), made->forward(x)->to_vector()) << name(t);
  }
}

TEST(Linear, FloatWeights) {
  // 40 columns are not a multiple of 32. A float weight has no block size to respect, while
  // quantising this width to Q8_0 fails.
  const int64_t in = 40, out = 6;
  const Tensor w = tensor_of({out, in}, 13), b = tensor_of({out}, 14), x = tensor_of({3, in}, 15);
  auto layer = Linear::from_f32(w, b);
  ASSERT_TRUE(layer.ok());
  EXPECT_FALSE(layer->is_quantized());
  EXPECT_EQ(layer->weight_type(), DType::kF32);
  auto y = layer->forward(x);
  ASSERT_TRUE(y.ok());
  const std::vector<float> xv = x.to_vector(), wv = w.to_vector(), bv = b.to_vector(), yv = y->to_vector();
  for (int64_t r = 0; r < 3; ++r)
    for (int64_t o = 0; o < out; ++o) {
      double s = bv[o];
      for (int64_t i = 0; i < in; ++i) s += double(xv[r * in + i]) * wv[o * in + i];
      EXPECT_NEAR(yv[r * out + o], s, 1e-5);
    }
}

TEST(Linear, BadInputsAreErrors) {
  const Tensor w = tensor_of({4, 64}, 16);
  auto q = QMatrix::quantize(DType::kQ8_0, w);
  ASSERT_TRUE(q.ok());
  // Four rows of two 34-byte blocks, 272 bytes in all.
  const int64_t bytes = 4 * 68;
  struct Case {
    const char* what;
    Result<Linear> made;
  };
  // The calls run while the array is built; the loop below only inspects their results. The
  // oversized count is too long by exactly one block, so checking for whole blocks would not catch
  // it. The (1, 4) bias has the right number of values but the wrong rank.
  Case cases[] = {
      {"byte count too small", Linear::from_blocks(DType::kQ8_0, 4, 64, q->data, bytes - 1)},
      {"byte count too large", Linear::from_blocks(DType::kQ8_0, 4, 64, q->data, bytes + 34)},
      {"row not whole blocks", Linear::from_blocks(DType::kQ8_0, 4, 48, q->data, bytes)},
      {"negative rows", Linear::from_blocks(DType::kQ8_0, -4, 64, q->data, bytes)},
      {"no data", Linear::from_blocks(DType::kQ8_0, 4, 64, nullptr, bytes)},
      {"scalar type", Linear::from_blocks(DType::kF32, 4, 64, q->data, bytes)},
      {"unsupported format", Linear::from_blocks(DType::kQ2_K, 1, 256, q->data, 84)},
      {"quantize 1-D weight", Linear::quantize(DType::kQ8_0, tensor_of({64}, 1))},
      {"quantize odd width", Linear::quantize(DType::kQ8_0, tensor_of({4, 40}, 1))},
      {"quantize to K with 64 columns", Linear::quantize(DType::kQ4_K, w)},
      {"quantize to f16", Linear::quantize(DType::kF16, w)},
      {"bias length", Linear::quantize(DType::kQ8_0, w, tensor_of({5}, 1))},
      {"float bias rank", Linear::from_f32(w, tensor_of({1, 4}, 1))},
      {"float weight rank", Linear::from_f32(tensor_of({2, 2, 2}, 1))},
      {"undefined weight", Linear::from_f32(Tensor())},
  };
  for (Case& c : cases) EXPECT_FALSE(c.made.ok()) << c.what;

  auto layer = Linear::quantize(DType::kQ8_0, w);
  ASSERT_TRUE(layer.ok());
  EXPECT_FALSE(layer->forward(tensor_of({3, 63}, 1)).ok());
  EXPECT_FALSE(layer->forward(Tensor()).ok());
  // A scalar has rank 0 and so no last axis to match against `in`.
  EXPECT_FALSE(layer->forward(*Tensor::scalar(1.0f)).ok());
  auto fl = Linear::from_f32(w);
  ASSERT_TRUE(fl.ok());
  EXPECT_FALSE(fl->forward(tensor_of({2, 65}, 1)).ok());
  EXPECT_TRUE(Linear().empty());
  EXPECT_FALSE(Linear().forward(tensor_of({1, 64}, 1)).ok());
}

}  // namespace
}  // namespace tensor

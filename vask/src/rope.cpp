/*
 * Builds cosine and sine tables for a run of consecutive positions and applies them to query and
 * key tensors. create() does the trigonometry once; rotate() and forward() only read the tables,
 * so one object serves each layer that works on the same positions.
 */
#include "vask/src/rope.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tensor/ops.h"

namespace vask {

using tensor::Tensor;

tensor::Result<RotaryEmbedding> RotaryEmbedding::create(uint64_t dim, uint64_t start,
                                                        uint64_t count, float max_period) {
  const uint64_t n = dim / 2;
  constexpr uint64_t kMax = uint64_t{1} << 40;
  // These limits make the casts to int64_t below lossless. The product can still reach 2^80, hence
  // the separate checked_mul.
  if (n > kMax || count > kMax)
    return tensor::fail("rotary tables of " + std::to_string(count) + " x " + std::to_string(n) +
                        " are too large");
  std::vector<float> inv(n);
  // With dim 8 and max_period 10000, n is 4 and the factors are 1, 0.1, 0.01 and 0.001. With n = 0
  // the loop is skipped, so nothing is divided by zero.
  for (uint64_t i = 0; i < n; ++i)
    inv[i] = 1.0f / std::pow(max_period, static_cast<float>(i) / static_cast<float>(n));
  int64_t cells = 0;
  if (!tensor::checked_mul(static_cast<int64_t>(count), static_cast<int64_t>(n), &cells))
    return tensor::fail("rotary tables are too large");
  const tensor::Shape shape{static_cast<int64_t>(count), static_cast<int64_t>(n)};
  RotaryEmbedding r;
  ASSIGN_OR_RETURN(r.cos_, Tensor::empty(shape));
  ASSIGN_OR_RETURN(r.sin_, Tensor::empty(shape));
  float* c = r.cos_.data();
  float* s = r.sin_.data();
  for (uint64_t t = 0; t < count; ++t) {
    // The position is absolute: with start 37, row 2 holds position 39. A one-row table for 39
    // therefore gets the same values.
    const float p = static_cast<float>(start + t);
    for (uint64_t i = 0; i < n; ++i) {
      const float a = inv[i] * p;
      c[t * n + i] = std::cos(a);
      s[t * n + i] = std::sin(a);
    }
  }
  return r;
}

tensor::Result<Tensor> RotaryEmbedding::rotate(const Tensor& x) const {
  if (!x.defined() || x.rank() != 4)
    return tensor::fail("rotary embedding input must be (batch, time, heads, head_dim), got " +
                        x.shape_string());
  // Row 0 already stands for position `start`, so adding an offset here would count it twice.
  return tensor::ops::rope_interleaved(x, cos_, sin_, /*time_axis=*/1, /*first_row=*/0);
}

tensor::Result<std::pair<Tensor, Tensor>> RotaryEmbedding::forward(const Tensor& q,
                                                                   const Tensor& k) const {
  ASSIGN_OR_RETURN(Tensor qr, rotate(q));
  ASSIGN_OR_RETURN(Tensor kr, rotate(k));
  return std::pair<Tensor, Tensor>(std::move(qr), std::move(kr));
}

}  // namespace vask

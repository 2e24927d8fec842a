// Rotary position embedding.
//
// The tables are built for exactly the new positions of one forward pass of a
// transformer stack, starting at the stream position the caller's state holds,
// so there is no maximum sequence length and nothing is cached between passes:
//
//   ASSIGN_OR_RETURN(RotaryEmbedding rope, RotaryEmbedding::create(64, pos, t, 10000.0f));
//   ASSIGN_OR_RETURN(auto qk, rope.forward(q, k));   // (B, t, heads, 64) each
#pragma once

#include <cstdint>
#include <utility>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace vask {

class RotaryEmbedding {
 public:
  // Tables of `count` rows and dim / 2 columns (integer division): row t,
  // column i holds cos / sin of (start + t) / max_period^(i / (dim / 2)),
  // every step in 32-bit floats. Makes no checks of its own: dim < 2 gives
  // tables without columns and count 0 tables without rows.
  static tensor::Result<RotaryEmbedding> create(uint64_t dim, uint64_t start, uint64_t count,
                                                float max_period);

  // Rotates q (B, T, Hq, D) and k (B, T, Hk, D) by interleaved pairs
  // (elements 2i, 2i + 1), time index t using table row t. The head counts
  // may differ. Returns new contiguous tensors of the input shapes; fails on
  // an odd D, D != 2 * columns, or T > rows. The inputs may be any views.
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> forward(const tensor::Tensor& q,
                                                                    const tensor::Tensor& k) const;
  // The same rotation of one tensor (B, T, H, D).
  tensor::Result<tensor::Tensor> rotate(const tensor::Tensor& x) const;

  const tensor::Tensor& cos() const { return cos_; }  // (count, dim / 2)
  const tensor::Tensor& sin() const { return sin_; }  // (count, dim / 2)

 private:
  tensor::Tensor cos_;
  tensor::Tensor sin_;
};

}  // namespace vask

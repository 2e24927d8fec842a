// Linear layers y = x·Wᵀ + b over the last axis of x, with a float weight or
// a block-quantised one.
//
//   ASSIGN_OR_RETURN(Linear ff, Linear::quantize(DType::kQ8_0, w_f32));  // (out, in)
//   ASSIGN_OR_RETURN(Tensor y, ff.forward(x, pool));                      // (..., out)
//
// With a block-quantised weight, each row of x is first quantised to the
// weight format's companion activation type (Q8_0 for Q4_0/Q5_0/Q8_0, Q8_1
// for Q4_1/Q5_1/Q8_1, Q8_K for the K formats) and the products are integer
// dot products per block, so the result approximates the float product within
// the quantisation error of both operands.
//
// A Linear never changes after construction: any number of threads may call
// forward() on one at the same time. Results are bit-identical for every pool
// size; different kernel levels (tensor/cpu.h) may differ in the last bits.
#pragma once

#include <cstdint>
#include <memory>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"

namespace tensor {

// A (rows, cols) matrix in a block format: row after row, each row a whole
// number of blocks. The bytes are shared and never written.
struct QMatrix {
  DType dtype = DType::kQ8_0;
  int64_t rows = 0;
  int64_t cols = 0;
  std::shared_ptr<const uint8_t> data;

  // Bytes of one row.
  int64_t row_bytes() const;

  // Wraps stored blocks. Fails unless t is one of the ten block formats,
  // rows and cols are >= 0, cols is a multiple of the block size and `bytes`
  // is exactly the size of rows x cols values. `data` must stay readable for
  // `bytes` bytes while the matrix lives (an aliasing shared_ptr can keep a
  // mapped file alive).
  static Result<QMatrix> wrap(DType t, int64_t rows, int64_t cols,
                              std::shared_ptr<const uint8_t> data, int64_t bytes);
  // Quantises a rank-2 float tensor (any view) with the reference quantiser
  // of t.
  static Result<QMatrix> quantize(DType t, const Tensor& w);
};

class Linear {
 public:
  // An empty layer; forward() fails on it.
  Linear() = default;

  // A float layer. `weight` is (out, in) and is shared, not copied, when
  // contiguous; `bias` is (out) or undefined for none.
  static Result<Linear> from_f32(const Tensor& weight, const Tensor& bias = Tensor());
  // A layer whose float weight (out, in) is quantised to block format t now.
  // For Q8_0 each block of 32 gets d = amax / 127 (f32), r = 1 / d (0 when
  // d = 0), q = round-half-away(x·r), and stores f16(d). Fails when `in` is
  // not a multiple of t's block size.
  static Result<Linear> quantize(DType t, const Tensor& weight, const Tensor& bias = Tensor());
  // A layer over stored blocks of type t for a weight of shape (out, in), as
  // a weights file holds them; see QMatrix::wrap for the checks.
  static Result<Linear> from_blocks(DType t, int64_t out, int64_t in,
                                    std::shared_ptr<const uint8_t> data, int64_t bytes,
                                    const Tensor& bias = Tensor());
  static Result<Linear> from_qmatrix(QMatrix weight, const Tensor& bias = Tensor());

  // x (..., in), any view, rank >= 1 -> (..., out), a new contiguous tensor.
  // Fails on an empty layer, an undefined x or a last axis other than `in`.
  Result<Tensor> forward(const Tensor& x, Pool& pool = Pool::global()) const;

  bool empty() const { return !has_weight_; }
  int64_t in_features() const { return in_; }
  int64_t out_features() const { return out_; }
  bool is_quantized() const { return quantized_; }
  // kF32 for a float layer, else the block format.
  DType weight_type() const { return quantized_ ? qweight_.dtype : DType::kF32; }
  // The float weight (undefined when quantised) / the quantised one.
  const Tensor& weight() const { return weight_; }
  const QMatrix& qweight() const { return qweight_; }
  const Tensor& bias() const { return bias_; }

 private:
  static Result<Tensor> check_bias(const Tensor& bias, int64_t out);
  Result<Tensor> forward_quantized(const Tensor& x, Pool& pool) const;

  bool has_weight_ = false;
  int64_t in_ = 0;
  int64_t out_ = 0;
  bool quantized_ = false;
  Tensor weight_;
  QMatrix qweight_;
  Tensor bias_;
};

}  // namespace tensor

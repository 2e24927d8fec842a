// An int8 linear layer made at run time from a float one.
//
//   ASSIGN_OR_RETURN(Q8Linear q, Q8Linear::from_linear(float_layer));  // weight (out, in)
//   ASSIGN_OR_RETURN(tensor::Tensor y, q.forward(x));                    // (..., in) -> (..., out)
//
// The weight is held in the Q8_0 block format (blocks of 32 weights along
// `in`, one f16 scale each); the bias, if any, stays float and shares the
// source layer's storage. The source layer is not changed. Immutable after
// construction: any number of threads may call forward() at once, and copies
// share the quantised weight.
#pragma once

#include <cstdint>
#include <memory>

#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"

namespace vask {

class Q8Linear {
 public:
  // An empty layer (no weight); forward() fails on it.
  Q8Linear() = default;

  // Quantises a float layer's weight (out, in) to Q8_0 and keeps its bias.
  // Fails for a quantised source, a weight that is not two-dimensional, or
  // an `in` that is not a multiple of 32.
  static tensor::Result<Q8Linear> from_linear(const tensor::Linear& layer);
  // from_linear() of a layer made of `weight` (out, in) and no bias.
  static tensor::Result<Q8Linear> from_weight(const tensor::Tensor& weight);

  // x (..., in) with at least two dimensions -> (..., out).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  bool empty() const { return layer_ == nullptr; }
  int64_t in_features() const { return layer_ ? layer_->in_features() : 0; }
  int64_t out_features() const { return layer_ ? layer_->out_features() : 0; }
  // The library layer (Q8_0 weight, float bias). REQUIRES: !empty().
  const tensor::Linear& layer() const { return *layer_; }

 private:
  explicit Q8Linear(std::shared_ptr<const tensor::Linear> layer) : layer_(std::move(layer)) {}
  std::shared_ptr<const tensor::Linear> layer_;
};

}  // namespace vask

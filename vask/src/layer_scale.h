// Per-channel output scaling of a transformer sub-block.
#pragma once

#include <cstdint>

#include "tensor/error.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace vask {

class LayerScale {
 public:
  // Fetches "scale" of shape (d_model) under `path`.
  static tensor::Result<LayerScale> load(const tensor::WeightPath& path, uint64_t d_model);
  // Wraps a vector (any length); fails unless `scale` is 1-D.
  static tensor::Result<LayerScale> from_tensor(tensor::Tensor scale);

  // x (..., d_model) times `scale`, broadcast over the leading axes; a new
  // tensor.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;

  const tensor::Tensor& scale() const { return scale_; }

 private:
  tensor::Tensor scale_;
};

}  // namespace vask

// The latent projection in front of the codec decoder: a pointwise
// convolution from the flow model's latent width to the codec's.
#pragma once

#include <cstdint>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace vask {

class DummyQuantizer {
 public:
  // Reads "output_proj.weight" (out, in, 1) under `path`, and
  // "output_proj.bias" (out) only when the store holds that name.
  static tensor::Result<DummyQuantizer> load(const tensor::WeightPath& path, uint64_t in_width,
                                             uint64_t out_width);

  // x (B, in, T) -> (B, out, T): the weight applied at every time step, plus
  // the bias when there is one.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  const tensor::Tensor& weight() const { return weight_; }
  const tensor::Tensor& bias() const { return bias_; }  // undefined when absent

 private:
  tensor::Tensor weight_;
  tensor::Tensor bias_;
};

}  // namespace vask

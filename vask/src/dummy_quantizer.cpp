/*
 * Loads a 1-D convolution of kernel size one, with a required weight and an optional bias, and
 * applies it to a tensor.
 */
#include "vask/src/dummy_quantizer.h"

#include <string>

#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Result;
using tensor::Tensor;

Result<DummyQuantizer> DummyQuantizer::load(const tensor::WeightPath& path, uint64_t in_width,
                                            uint64_t out_width) {
  // Shapes are signed, so a width beyond int64_t is refused here, before the weight lookup.
  const std::optional<int64_t> in = to_signed(in_width), out = to_signed(out_width);
  if (!in || !out)
    return tensor::fail("latent projection widths " + std::to_string(in_width) + " and " +
                        std::to_string(out_width) + " are too large");
  const tensor::WeightPath p = path.pp("output_proj");
  DummyQuantizer q;
  ASSIGN_OR_RETURN(q.weight_, p.get("weight", {*out, *in, 1}));
  // When the name is missing, bias_ stays undefined and forward passes it on like that.
  if (p.contains("bias")) {
    ASSIGN_OR_RETURN(q.bias_, p.get("bias", {*out}));
  }
  return q;
}

Result<Tensor> DummyQuantizer::forward(const Tensor& x, tensor::Pool& pool) const {
  return tensor::ops::conv1d(x, weight_, bias_, 1, 1, 1, pool);
}

}  // namespace vask

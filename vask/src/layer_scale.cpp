/*
 * Multiplies a tensor by a learned vector, which is either fetched from a weight file or handed
 * in; both routes end in from_tensor, where the rank is checked.
 */
#include "vask/src/layer_scale.h"

#include <limits>

#include "tensor/ops.h"

namespace vask {

tensor::Result<LayerScale> LayerScale::load(const tensor::WeightPath& path, uint64_t d_model) {
  // Shape dimensions are signed, so a larger width would turn negative in the cast below.
  if (d_model > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return tensor::fail("layer scale width " + std::to_string(d_model) + " is too large");
  ASSIGN_OR_RETURN(tensor::Tensor s, path.get("scale", {static_cast<int64_t>(d_model)}));
  return from_tensor(std::move(s));
}

tensor::Result<LayerScale> LayerScale::from_tensor(tensor::Tensor scale) {
  if (!scale.defined() || scale.rank() != 1)
    return tensor::fail("a layer scale must be a vector, got " + scale.shape_string());
  LayerScale l;
  l.scale_ = std::move(scale);
  return l;
}

tensor::Result<tensor::Tensor> LayerScale::forward(const tensor::Tensor& x) const {
  return tensor::ops::mul(x, scale_);
}

}  // namespace vask

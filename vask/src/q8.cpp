/*
 * Checks that a float layer fits the Q8_0 format, lets the tensor library quantise it, and runs
 * the result. from_weight() wraps a bare weight in a float layer without bias and continues in
 * from_linear(), so the width rule is kept in one place.
 */
#include "vask/src/q8.h"

namespace vask {

tensor::Result<Q8Linear> Q8Linear::from_linear(const tensor::Linear& layer) {
  if (layer.empty()) return tensor::fail("cannot make an int8 layer from an empty layer");
  if (layer.is_quantized()) return tensor::fail("an int8 layer is made from a float layer");
  const tensor::Tensor& w = layer.weight();
  if (w.rank() != 2) return tensor::fail("an int8 layer needs a weight (out, in), got " + w.shape_string());
  // A row must split into whole blocks: 64 inputs make two, 48 would leave a block half filled.
  if (w.dim(1) % 32 != 0) {
    return tensor::fail("an int8 layer needs an input width that is a multiple of 32, got " +
                        std::to_string(w.dim(1)));
  }
  ASSIGN_OR_RETURN(tensor::Linear q, tensor::Linear::quantize(tensor::DType::kQ8_0, w, layer.bias()));
  return Q8Linear(std::make_shared<const tensor::Linear>(std::move(q)));
}

tensor::Result<Q8Linear> Q8Linear::from_weight(const tensor::Tensor& weight) {
  // An undefined tensor is caught before its rank is asked for.
  if (!weight.defined() || weight.rank() != 2) {
    return tensor::fail("an int8 layer needs a weight (out, in), got " + weight.shape_string());
  }
  ASSIGN_OR_RETURN(tensor::Linear layer, tensor::Linear::from_f32(weight));
  return from_linear(layer);
}

tensor::Result<tensor::Tensor> Q8Linear::forward(const tensor::Tensor& x, tensor::Pool& pool) const {
  // A default-constructed layer holds a null pointer, so this test must precede the call through
  // it.
  if (!layer_) return tensor::fail("forward on an empty int8 layer");
  if (x.rank() < 2) {
    return tensor::fail("an int8 layer takes an input of at least two dimensions, got " + x.shape_string());
  }
  return layer_->forward(x, pool);
}

}  // namespace vask

// The codec's frame-rate resampling convolutions: the decoder's depthwise
// upsampling (ConvTrUpsample1d) and the encoder's downsampling
// (ConvDownsample1d). Both use stride s and kernel 2s, with s from
// codec_resampling (vask/src/codec.h). Tensors are (batch, channels, time);
// every operation reports failure with the tensor library's error.
#pragma once

#include <cstdint>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/conv.h"

namespace vask {

// A streaming transposed convolution with one channel per group and no bias.
class ConvTrUpsample1d {
 public:
  // Reads "convtr.convtr.weight" (dimension, 1, 2 * stride) under `path`.
  static tensor::Result<ConvTrUpsample1d> load(const tensor::WeightPath& path, uint64_t dimension,
                                               uint64_t stride);

  tensor::Result<StreamingConvTr1dState> init_state(uint64_t batch) const {
    return convtr_.init_state(batch);
  }
  // x (B, dimension, T) -> (B, dimension, T * stride).
  tensor::Result<tensor::Tensor> forward(StreamingConvTr1dState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const {
    return convtr_.forward(state, x, pool);
  }

  const StreamingConvTranspose1d& convtr() const { return convtr_; }

 private:
  StreamingConvTranspose1d convtr_;
};

// A convolution with replicate padding and no bias, always run over a whole
// signal from a fresh state.
class ConvDownsample1d {
 public:
  // Reads "conv.conv.weight" (out, in / groups, 2 * stride) under `path`.
  static tensor::Result<ConvDownsample1d> load(const tensor::WeightPath& path, uint64_t in_width,
                                               uint64_t out_width, uint64_t stride,
                                               uint64_t groups);

  // x (B, in, T), T >= stride -> (B, out, T / stride), the left edge padded
  // with copies of the first sample.
  tensor::Result<tensor::Tensor> forward_no_state(
      const tensor::Tensor& x, tensor::Pool& pool = tensor::Pool::global()) const;

  const StreamingConv1d& conv() const { return conv_; }

 private:
  StreamingConv1d conv_;
};

}  // namespace vask

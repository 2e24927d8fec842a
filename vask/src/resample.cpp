/*
 * Loads the two resampling convolutions and runs the downsampling one. Both take their kernel size
 * from kernel_of() and are loaded without bias. The upsampler works on a state its caller keeps,
 * while the downsampler creates and drops one inside each call.
 */
#include "vask/src/resample.h"

#include <string>

namespace vask {

using tensor::Result;
using tensor::Tensor;

namespace {

// Returns twice the stride, so 12 gives 24. The limit keeps the doubled value within int64_t.
Result<uint64_t> kernel_of(uint64_t stride) {
  if (stride > static_cast<uint64_t>(INT64_MAX) / 2)
    return tensor::fail("resampling stride " + std::to_string(stride) + " is too large");
  return 2 * stride;
}

}  // namespace

Result<ConvTrUpsample1d> ConvTrUpsample1d::load(const tensor::WeightPath& path, uint64_t dimension,
                                                uint64_t stride) {
  ASSIGN_OR_RETURN(uint64_t kernel, kernel_of(stride));
  ConvTrUpsample1d u;
  // The last `dimension` is the group count: with as many groups as channels, each channel is
  // filtered on its own.
  ASSIGN_OR_RETURN(u.convtr_,
                   StreamingConvTranspose1d::load(path.pp("convtr"), dimension, dimension, kernel,
                                                  stride, dimension, false));
  return u;
}

Result<ConvDownsample1d> ConvDownsample1d::load(const tensor::WeightPath& path, uint64_t in_width,
                                                uint64_t out_width, uint64_t stride,
                                                uint64_t groups) {
  ASSIGN_OR_RETURN(uint64_t kernel, kernel_of(stride));
  ConvDownsample1d d;
  ASSIGN_OR_RETURN(d.conv_, StreamingConv1d::load(path.pp("conv"), in_width, out_width, kernel,
                                                  stride, 1, PadMode::kReplicate, groups, false));
  return d;
}

Result<Tensor> ConvDownsample1d::forward_no_state(const Tensor& x, tensor::Pool& pool) const {
  // Only what x.dim(0) below needs is tested here; the remaining shape checks are left to the
  // convolution.
  if (!x.defined() || x.rank() < 1)
    return tensor::fail("downsampling input must be (batch, channels, time), got " +
                        x.shape_string());
  // The state is sized for this batch and dropped on return, so nothing carries over from one
  // signal to the next.
  ASSIGN_OR_RETURN(StreamingConv1dState state, conv_.init_state(static_cast<uint64_t>(x.dim(0))));
  return conv_.forward(state, x, pool);
}

}  // namespace vask

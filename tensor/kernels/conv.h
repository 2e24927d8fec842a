// Reference 1-D convolutions on raw pointers: the plain definition that the
// fast paths of tensor/ops_conv.cpp (im2col and matrix products) are tested
// against, and the path used for groups too narrow for a matrix product.
#pragma once

#include <cstdint>

namespace tensor::kernels {

// One batch item of a convolution. x[c·x_cs + t·x_ts] for c < cin, t < t_in;
// w is contiguous: (cout, cin / groups, kernel) for conv1d and
// (cin, cout / groups, kernel) for the transposed form; bias (cout) or null;
// y is contiguous (cout, t_out).
struct ConvArgs {
  const float* x;
  int64_t x_cs, x_ts;
  int64_t cin, t_in;
  const float* w;
  const float* bias;
  int64_t cout, kernel, stride, dilation, groups;
  float* y;
  int64_t t_out;
};

// y[o, t] = bias[o] + Σ_{c, j} w[o, c, j] · x[g·cin_g + c, t·stride + j·dilation]
// for output channels o in [o_begin, o_end).
void conv1d_ref(const ConvArgs& a, int64_t o_begin, int64_t o_end);

// y[o, t·stride + j] += x[c, t] · w[c, o', j] over the group's input channels,
// plus bias, for output channels o in [o_begin, o_end); t_out must be
// (t_in − 1)·stride + kernel. dilation is ignored.
void conv_transpose1d_ref(const ConvArgs& a, int64_t o_begin, int64_t o_end);

}  // namespace tensor::kernels

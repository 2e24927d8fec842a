// Reference 1-D convolutions.
#include "tensor/kernels/conv.h"

namespace tensor::kernels {

// Computes grouped 1-D convolutions, forward and transposed, for a range of output channels. Each
// call writes only the rows of y in its range, so disjoint ranges can be computed independently;
// groups must divide both channel counts.
void conv1d_ref(const ConvArgs& a, int64_t o_begin, int64_t o_end) {
  const int64_t cin_g = a.cin / a.groups, cout_g = a.cout / a.groups;
  for (int64_t o = o_begin; o < o_end; ++o) {
    // With cin = 4, cout = 6 and groups = 2, output channel 4 is in group 1 and reads input
    // channels 2 and 3.
    const int64_t g = o / cout_g;
    const float* wo = a.w + o * cin_g * a.kernel;
    float* yo = a.y + o * a.t_out;
    for (int64_t t = 0; t < a.t_out; ++t) {
      float acc = 0.0f;
      for (int64_t c = 0; c < cin_g; ++c) {
        const float* xc = a.x + (g * cin_g + c) * a.x_cs;
        for (int64_t j = 0; j < a.kernel; ++j)
          acc += wo[c * a.kernel + j] * xc[(t * a.stride + j * a.dilation) * a.x_ts];
      }
      yo[t] = acc + (a.bias ? a.bias[o] : 0.0f);
    }
  }
}

void conv_transpose1d_ref(const ConvArgs& a, int64_t o_begin, int64_t o_end) {
  const int64_t cin_g = a.cin / a.groups, cout_g = a.cout / a.groups;
  for (int64_t o = o_begin; o < o_end; ++o) {
    const int64_t g = o / cout_g, op = o % cout_g;
    float* yo = a.y + o * a.t_out;
    for (int64_t t = 0; t < a.t_out; ++t) yo[t] = 0.0f;
    for (int64_t c = g * cin_g; c < (g + 1) * cin_g; ++c) {
      const float* wc = a.w + (c * cout_g + op) * a.kernel;
      const float* xc = a.x + c * a.x_cs;
      for (int64_t t = 0; t < a.t_in; ++t) {
        const float xv = xc[t * a.x_ts];
        // Neighbouring inputs overlap when kernel exceeds stride: with stride 2 and kernel 3, t =
        // 0 and t = 1 both add to position 2.
        for (int64_t j = 0; j < a.kernel; ++j) yo[t * a.stride + j] += xv * wc[j];
      }
    }
    if (a.bias)
      for (int64_t t = 0; t < a.t_out; ++t) yo[t] += a.bias[o];
  }
}

}  // namespace tensor::kernels

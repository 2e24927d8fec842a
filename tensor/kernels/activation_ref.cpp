// Reference exponential-based row kernels.
#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/kernels/activation.h"

namespace tensor::kernels {

// Computes softmax, ELU and GELU one element at a time with the C library, and maps a kernel level
// to the matching function for each of them. Softmax scans for the maximum and for NaN before it
// writes, so out may equal in, and an empty row writes nothing. The selectors do not check the
// CPU, so the level passed in must be one the machine supports.
void softmax_row_ref(const float* in, float* out, int64_t n) {
  float mx = -std::numeric_limits<float>::infinity();
  bool has_nan = false;
  for (int64_t i = 0; i < n; ++i) {
    // std::max keeps mx when in[i] is NaN, so a NaN would go unnoticed without this flag.
    has_nan |= std::isnan(in[i]);
    mx = std::max(mx, in[i]);
  }
  if (has_nan) {
    std::fill_n(out, n, std::numeric_limits<float>::quiet_NaN());
    return;
  }
  if (mx == -std::numeric_limits<float>::infinity()) {
    std::fill_n(out, n, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    out[i] = std::exp(in[i] - mx);
    sum += out[i];
  }
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < n; ++i) out[i] *= inv;
}

void elu_ref(const float* in, float* out, int64_t n, float alpha) {
  // A NaN fails the comparison and passes through expm1, which returns NaN. expm1 also keeps the
  // digits that exp(x) - 1 would lose near 0.
  for (int64_t i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : alpha * std::expm1(in[i]);
}

void gelu_ref(const float* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = 0.5f * in[i] * std::erfc(in[i] * -0.70710678118654752f);
}

GeluFn gelu_for(KernelLevel level) {
  // With no default label, any level other than the two SIMD ones reaches the reference function
  // after the switch.
  switch (level) {
    case KernelLevel::kAvx512: return gelu_avx512;
    case KernelLevel::kAvx2: return gelu_avx2;
    case KernelLevel::kReference: break;
  }
  return gelu_ref;
}

SoftmaxRowFn softmax_row_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return softmax_row_avx512;
    case KernelLevel::kAvx2: return softmax_row_avx2;
    case KernelLevel::kReference: break;
  }
  return softmax_row_ref;
}

EluFn elu_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return elu_avx512;
    case KernelLevel::kAvx2: return elu_avx2;
    case KernelLevel::kReference: break;
  }
  return elu_ref;
}

}  // namespace tensor::kernels

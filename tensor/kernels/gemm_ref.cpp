// Reference matrix-product kernels: the definition the SIMD versions are
// tested against.
#include "tensor/kernels/gemm.h"

namespace tensor::kernels {

// Computes both products with plain scalar loops and maps a kernel level to the function that
// serves it. The NT version finishes one element at a time, while the NN version builds a whole
// row of C from successive rows of B.
void gemm_nt_ref(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                 int64_t m, int64_t n, int64_t k) {
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      float acc = 0.0f;
      for (int64_t p = 0; p < k; ++p) acc += a[i * lda + p] * b[j * ldb + p];
      c[i * ldc + j] = acc;
    }
  }
}

void gemm_nn_ref(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
                 int64_t ldc, int64_t m, int64_t n, int64_t k) {
  for (int64_t i = 0; i < m; ++i) {
    float* ci = c + i * ldc;
    // The row is cleared first because the loop over p adds into it; with k = 0 it stays zero.
    for (int64_t j = 0; j < n; ++j) ci[j] = 0.0f;
    for (int64_t p = 0; p < k; ++p) {
      const float av = a[i * rsa + p * csa];
      const float* bp = b + p * ldb;
      for (int64_t j = 0; j < n; ++j) ci[j] += av * bp[j];
    }
  }
}

GemmNtFn gemm_nt_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return gemm_nt_avx512;
    case KernelLevel::kAvx2: return gemm_nt_avx2;
    case KernelLevel::kReference: break;
  }
  // Reached for kReference and for a value outside the listed levels.
  return gemm_nt_ref;
}

GemmNnFn gemm_nn_for(KernelLevel level) {
  switch (level) {
    case KernelLevel::kAvx512: return gemm_nn_avx512;
    case KernelLevel::kAvx2: return gemm_nn_avx2;
    case KernelLevel::kReference: break;
  }
  return gemm_nn_ref;
}

}  // namespace tensor::kernels

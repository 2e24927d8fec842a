// Matrix-product kernels on row-major float matrices: one reference version
// and one per instruction set, all with the same signature. Each call works
// single-threaded on one block of the output; splitting and the choice of
// level belong to the caller (tensor/ops_matmul.cpp).
//
// A kernel computes every output element by the same sequence of operations,
// however it blocks rows and columns and whatever the product's m and n, so it
// gives the same bits for an element whatever block or product it was asked
// for. The NN kernels take an element's products in order of p, one fused
// multiply-add each, starting from 0.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tensor/cpu.h"

namespace tensor::kernels {

// c[i][j] = Σ_p a[i·lda + p] · b[j·ldb + p]   (A · Bᵀ; rows of both run along k)
using GemmNtFn = void (*)(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                          int64_t ldc, int64_t m, int64_t n, int64_t k);
// c[i][j] = Σ_p a[i·rsa + p·csa] · b[p·ldb + j]   (A · B, A with any strides, so
// csa = lda, rsa = 1 gives Aᵀ · B)
using GemmNnFn = void (*)(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                          float* c, int64_t ldc, int64_t m, int64_t n, int64_t k);

void gemm_nt_ref(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                 int64_t m, int64_t n, int64_t k);
void gemm_nt_avx2(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                  int64_t m, int64_t n, int64_t k);
void gemm_nt_avx512(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                    int64_t ldc, int64_t m, int64_t n, int64_t k);

void gemm_nn_ref(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
                 int64_t ldc, int64_t m, int64_t n, int64_t k);
void gemm_nn_avx2(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
                  int64_t ldc, int64_t m, int64_t n, int64_t k);
void gemm_nn_avx512(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t m, int64_t n, int64_t k);

// The blocks the SIMD NN kernels do not run tile by tile: with enough rows
// to pay for packing both operands, and with few rows against a wide B, which
// is then streamed row by row.
inline bool gemm_nn_packs(int64_t m, int64_t n, int64_t k) { return m >= 24 && n >= 32 && k >= 16; }
inline bool gemm_nn_streams(int64_t m, int64_t n) { return m < 24 && n >= 64; }

// Calls rows(std::integral_constant<int, R>{}, i) for the groups of R rows
// starting at i that cover [0, m): groups of 4, then one of 1 to 3. The
// kernels instantiate their row tiles through it.
template <class F>
inline void for_row_groups(int64_t m, F&& rows) {
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) rows(std::integral_constant<int, 4>{}, i);
  switch (m - i) {
    case 3: rows(std::integral_constant<int, 3>{}, i); break;
    case 2: rows(std::integral_constant<int, 2>{}, i); break;
    case 1: rows(std::integral_constant<int, 1>{}, i); break;
    default: break;
  }
}

GemmNtFn gemm_nt_for(KernelLevel level);
GemmNnFn gemm_nn_for(KernelLevel level);

}  // namespace tensor::kernels

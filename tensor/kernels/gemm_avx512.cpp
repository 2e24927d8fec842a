// AVX-512 matrix-product kernels.
#include <immintrin.h>

// GCC 12 reports the undefined-vector idiom inside _mm512_reduce_add_ps.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tensor/kernels/gemm.h"

namespace tensor::kernels {

namespace {

// Computes matrix products sixteen floats at a time, with bit masks selecting the lanes of a
// partial vector. The NT kernel does all its work here in tiles of rows and columns, while the NN
// kernel keeps only blocks that are neither large nor wide with few rows, and hands the others to
// gemm_nn_avx2. Tile shape does not affect an element's bits, because each element goes through
// the same operations in a full tile, a narrow one or a masked tail.
inline __mmask16 tail_mask(int64_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

// Each accumulator holds sixteen partial sums, lane q taking the products whose p is q modulo 16.
// The AVX2 version keeps eight, so the two can round an NT element differently.
template <int MR, int NR>
inline void nt_block(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                     int64_t ldc, int64_t k) {
  __m512 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
  int64_t p = 0;
  for (; p + 16 <= k; p += 16) {
    __m512 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm512_loadu_ps(b + j * ldb + p);
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_loadu_ps(a + i * lda + p);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  // Masked loads read only the 1 to 15 values left and zero the other lanes. With k = 37, two full
  // steps leave 5 values and the mask is 31, five low bits set.
  if (p < k) {
    const __mmask16 mask = tail_mask(k - p);
    __m512 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm512_maskz_loadu_ps(mask, b + j * ldb + p);
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_maskz_loadu_ps(mask, a + i * lda + p);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) c[i * ldc + j] = _mm512_reduce_add_ps(acc[i][j]);
}

// Leftover columns use one-column tiles, so no tile reads a row of B beyond n.
template <int MR, int NR>
inline void nt_rows(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                    int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  for (; j + NR <= n; j += NR) nt_block<MR, NR>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
  for (; j < n; ++j) nt_block<MR, 1>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
}

// Each lane is one output element, and one value of A is broadcast against a row of B, so sums
// grow in order of p as in the AVX2 tiles.
template <int MR, int NV>
inline void nn_block(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                     float* c, int64_t ldc, int64_t k) {
  __m512 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    __m512 bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = _mm512_loadu_ps(b + p * ldb + 16 * v);
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_set1_ps(a[i * rsa + p * csa]);
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm512_fmadd_ps(av, bv[v], acc[i][v]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(c + i * ldc + 16 * v, acc[i][v]);
}

// Both the loads from B and the stores to C are masked, so floats past the block's last column are
// left alone.
template <int MR>
inline void nn_tail(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t k, int64_t cols) {
  const __mmask16 mask = tail_mask(cols);
  __m512 acc[MR];
  for (int i = 0; i < MR; ++i) acc[i] = _mm512_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    const __m512 bv = _mm512_maskz_loadu_ps(mask, b + p * ldb);
    for (int i = 0; i < MR; ++i)
      acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(a[i * rsa + p * csa]), bv, acc[i]);
  }
  for (int i = 0; i < MR; ++i) _mm512_mask_storeu_ps(c + i * ldc, mask, acc[i]);
}

// Runs from wide to narrow: n = 90 gives one tile of 64, one of 16 and a tail of 10. Given the
// dispatch in gemm_nn_avx512, the 64-wide tile is reached only with at least 24 rows and k below
// 16.
template <int MR>
inline void nn_rows(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  for (; j + 64 <= n; j += 64) nn_block<MR, 4>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  for (; j + 16 <= n; j += 16) nn_block<MR, 1>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  if (j < n) nn_tail<MR>(a, rsa, csa, b + j, ldb, c + j, ldc, k, n - j);
}

}  // namespace

void gemm_nt_avx512(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                    int64_t ldc, int64_t m, int64_t n, int64_t k) {
  // Column tiles as wide as the registers allow for each row count.
  for_row_groups(m, [&](auto rows, int64_t i) {
    constexpr int kRows = decltype(rows)::value;
    // These shapes use 16, 12, 12 and 8 accumulators for 4, 3, 2 and 1 rows.
    constexpr int kCols = kRows == 4 ? 4 : kRows == 3 ? 4 : kRows == 2 ? 6 : 8;
    nt_rows<kRows, kCols>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k);
  });
}

void gemm_nn_avx512(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t m, int64_t n, int64_t k) {
  // Large blocks, and few rows against a wide B, go to the AVX2 kernels
  // built for them: they take an element's products in the same order, so
  // the bits are the same.
  if (gemm_nn_packs(m, n, k) || gemm_nn_streams(m, n))
    return gemm_nn_avx2(a, rsa, csa, b, ldb, c, ldc, m, n, k);
  // What remains is split by rows only: A and C move down with each group, and B is shared.
  for_row_groups(m, [&](auto rows, int64_t i) {
    nn_rows<decltype(rows)::value>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k);
  });
}

}  // namespace tensor::kernels

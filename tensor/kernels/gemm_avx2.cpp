// AVX2 + FMA matrix-product kernels.
#include <immintrin.h>

#include "tensor/kernels/gemm.h"

namespace tensor::kernels {

namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Lanes [0, n) set, 0 <= n <= 8.
inline __m256i tail_mask(int64_t n) {
  alignas(32) static const int kBits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBits + 8 - n));
}

template <int MR, int NR>
inline void nt_block(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                     int64_t ldc, int64_t k) {
  __m256 acc[MR][NR];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_setzero_ps();
  int64_t p = 0;
  for (; p + 8 <= k; p += 8) {
    __m256 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm256_loadu_ps(b + j * ldb + p);
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_loadu_ps(a + i * lda + p);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  if (p < k) {
    const __m256i mask = tail_mask(k - p);
    __m256 bv[NR];
    for (int j = 0; j < NR; ++j) bv[j] = _mm256_maskload_ps(b + j * ldb + p, mask);
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_maskload_ps(a + i * lda + p, mask);
      for (int j = 0; j < NR; ++j) acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < NR; ++j) c[i * ldc + j] = hsum(acc[i][j]);
}

template <int MR, int NR>
inline void nt_rows(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                    int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  for (; j + NR <= n; j += NR) nt_block<MR, NR>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
  for (; j < n; ++j) nt_block<MR, 1>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
}

template <int MR, int NV>
inline void nn_block(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                     float* c, int64_t ldc, int64_t k) {
  __m256 acc[MR][NV];
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    __m256 bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(b + p * ldb + 8 * v);
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + i * rsa + p * csa);
      for (int v = 0; v < NV; ++v) acc[i][v] = _mm256_fmadd_ps(av, bv[v], acc[i][v]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(c + i * ldc + 8 * v, acc[i][v]);
}

template <int MR>
inline void nn_tail(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t k, int64_t cols) {
  const __m256i mask = tail_mask(cols);
  __m256 acc[MR];
  for (int i = 0; i < MR; ++i) acc[i] = _mm256_setzero_ps();
  for (int64_t p = 0; p < k; ++p) {
    const __m256 bv = _mm256_maskload_ps(b + p * ldb, mask);
    for (int i = 0; i < MR; ++i)
      acc[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(a + i * rsa + p * csa), bv, acc[i]);
  }
  for (int i = 0; i < MR; ++i) _mm256_maskstore_ps(c + i * ldc, mask, acc[i]);
}

template <int MR>
inline void nn_rows(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  for (; j + 24 <= n; j += 24) nn_block<MR, 3>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  for (; j + 8 <= n; j += 8) nn_block<MR, 1>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  if (j < n) nn_tail<MR>(a, rsa, csa, b + j, ldb, c + j, ldc, k, n - j);
}

}  // namespace

void gemm_nt_avx2(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                  int64_t m, int64_t n, int64_t k) {
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) nt_rows<4, 3>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k);
  switch (m - i) {
    case 3: nt_rows<3, 4>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k); break;
    case 2: nt_rows<2, 4>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k); break;
    case 1: nt_rows<1, 8>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k); break;
    default: break;
  }
}

void gemm_nn_avx2(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
                  int64_t ldc, int64_t m, int64_t n, int64_t k) {
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) nn_rows<4>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k);
  switch (m - i) {
    case 3: nn_rows<3>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k); break;
    case 2: nn_rows<2>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k); break;
    case 1: nn_rows<1>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k); break;
    default: break;
  }
}

}  // namespace tensor::kernels

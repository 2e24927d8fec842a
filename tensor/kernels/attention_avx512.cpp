// AVX-512 single-query attention kernels.
#include <immintrin.h>

// GCC 12 reports the undefined-vector idiom inside _mm512_reduce_add_ps.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tensor/kernels/attention.h"

namespace tensor::kernels {

namespace {

// Computes attention scores and weighted value sums sixteen lanes at a time, with bit masks for
// dimensions that are not a multiple of sixteen. attn_scores_avx512 hands keys to scores4 in fours
// and the rest to score1, each keeping a running vector per key that is reduced to one float at
// the end. attn_wsum_avx512 works by column block, passing over all the rows per block. The tail
// mask sets the n low bits, so 4 leftover elements give 15.
inline __mmask16 tail_mask(int64_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

inline void scores4(const float* q, const float* k, int64_t stride, int64_t d, float* out) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  int64_t i = 0;
  for (; i + 16 <= d; i += 16) {
    const __m512 qv = _mm512_loadu_ps(q + i);
    acc0 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k + i), acc0);
    // Rows are stride floats apart, which may exceed d; only the first d floats of each key are
    // read.
    acc1 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k + stride + i), acc1);
    acc2 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k + 2 * stride + i), acc2);
    acc3 = _mm512_fmadd_ps(qv, _mm512_loadu_ps(k + 3 * stride + i), acc3);
  }
  if (i < d) {
    const __mmask16 m = tail_mask(d - i);
    // Zero-filling loads keep the unused lanes at 0 · 0, so the full-width reductions below can
    // include them.
    const __m512 qv = _mm512_maskz_loadu_ps(m, q + i);
    acc0 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(m, k + i), acc0);
    acc1 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(m, k + stride + i), acc1);
    acc2 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(m, k + 2 * stride + i), acc2);
    acc3 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(m, k + 3 * stride + i), acc3);
  }
  out[0] = _mm512_reduce_add_ps(acc0);
  out[1] = _mm512_reduce_add_ps(acc1);
  out[2] = _mm512_reduce_add_ps(acc2);
  out[3] = _mm512_reduce_add_ps(acc3);
}

inline float score1(const float* q, const float* k, int64_t d) {
  __m512 acc = _mm512_setzero_ps();
  int64_t i = 0;
  // Follows the order of operations in scores4, so grouping does not change a key's result.
  for (; i + 16 <= d; i += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(k + i), acc);
  if (i < d) {
    const __mmask16 m = tail_mask(d - i);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, q + i), _mm512_maskz_loadu_ps(m, k + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

}  // namespace

void attn_scores_avx512(const float* q, const float* keys, int64_t stride, int64_t count,
                        int64_t d, float* out) {
  int64_t p = 0;
  // p advances by four keys and four outputs together, and the condition p + 4 <= count keeps
  // scores4 from reading rows beyond the last key.
  for (; p + 4 <= count; p += 4) scores4(q, keys + p * stride, stride, d, out + p);
  for (; p < count; ++p) out[p] = score1(q, keys + p * stride, d);
}

void attn_wsum_avx512(const float* w, const float* values, int64_t stride, int64_t count,
                      int64_t d, float* out) {
  int64_t i = 0;
  // For d = 100 this loop takes columns 0 to 63, the next one 64 to 95 in two steps, and the
  // masked tail the last 4. The wide block shares one broadcast weight among four vectors.
  for (; i + 64 <= d; i += 64) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t p = 0; p < count; ++p) {
      const float* v = values + p * stride + i;
      const __m512 wv = _mm512_set1_ps(w[p]);
      a0 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(v), a0);
      a1 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(v + 16), a1);
      a2 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(v + 32), a2);
      a3 = _mm512_fmadd_ps(wv, _mm512_loadu_ps(v + 48), a3);
    }
    // out is written before later blocks reread w and values, so it must be a separate buffer.
    _mm512_storeu_ps(out + i, a0);
    _mm512_storeu_ps(out + i + 16, a1);
    _mm512_storeu_ps(out + i + 32, a2);
    _mm512_storeu_ps(out + i + 48, a3);
  }
  for (; i + 16 <= d; i += 16) {
    __m512 a0 = _mm512_setzero_ps();
    for (int64_t p = 0; p < count; ++p)
      a0 = _mm512_fmadd_ps(_mm512_set1_ps(w[p]), _mm512_loadu_ps(values + p * stride + i), a0);
    _mm512_storeu_ps(out + i, a0);
  }
  if (i < d) {
    const __mmask16 m = tail_mask(d - i);
    __m512 a0 = _mm512_setzero_ps();
    for (int64_t p = 0; p < count; ++p)
      a0 = _mm512_fmadd_ps(_mm512_set1_ps(w[p]), _mm512_maskz_loadu_ps(m, values + p * stride + i), a0);
    // The masked store leaves out beyond d unchanged.
    _mm512_mask_storeu_ps(out + i, m, a0);
  }
}

}  // namespace tensor::kernels

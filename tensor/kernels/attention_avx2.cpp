// AVX2 + FMA single-query attention kernels.
#include <immintrin.h>

#include "tensor/kernels/attention.h"

namespace tensor::kernels {

namespace {

// Scores one query against many keys and forms weighted sums of value rows with fused
// multiply-adds on eight lanes. Scoring takes keys in groups of four through scores4 and the
// remaining ones through score1, and hsum then folds each accumulator from eight lanes to four,
// two and one. The weighted sum walks blocks of columns instead, running through all rows for each
// block so that its totals stay in registers. Strides count floats, not bytes.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline __m256i tail_mask(int64_t n) {
  alignas(32) static const int kBits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBits + 8 - n));
}

// Scores of four keys at once: the query is loaded once per step.
inline void scores4(const float* q, const float* k, int64_t stride, int64_t d, float* out) {
  // One accumulator per key; the four sums never mix. With d = 0 they stay zero and so do the
  // scores.
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  int64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    acc0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + i), acc0);
    acc1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + stride + i), acc1);
    acc2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 2 * stride + i), acc2);
    acc3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k + 3 * stride + i), acc3);
  }
  if (i < d) {
    const __m256i m = tail_mask(d - i);
    // Masked-off lanes load as 0 in both factors, so they add nothing and elements past d are not
    // read.
    const __m256 qv = _mm256_maskload_ps(q + i, m);
    acc0 = _mm256_fmadd_ps(qv, _mm256_maskload_ps(k + i, m), acc0);
    acc1 = _mm256_fmadd_ps(qv, _mm256_maskload_ps(k + stride + i, m), acc1);
    acc2 = _mm256_fmadd_ps(qv, _mm256_maskload_ps(k + 2 * stride + i, m), acc2);
    acc3 = _mm256_fmadd_ps(qv, _mm256_maskload_ps(k + 3 * stride + i, m), acc3);
  }
  out[0] = hsum(acc0);
  out[1] = hsum(acc1);
  out[2] = hsum(acc2);
  out[3] = hsum(acc3);
}

// Performs the same lane-wise steps as scores4 for one key, so a key's score does not depend on
// whether it fell into a group of four. Keep the two in step.
inline float score1(const float* q, const float* k, int64_t d) {
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= d; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(k + i), acc);
  if (i < d) {
    const __m256i m = tail_mask(d - i);
    acc = _mm256_fmadd_ps(_mm256_maskload_ps(q + i, m), _mm256_maskload_ps(k + i, m), acc);
  }
  return hsum(acc);
}

}  // namespace

void attn_scores_avx2(const float* q, const float* keys, int64_t stride, int64_t count, int64_t d,
                      float* out) {
  int64_t p = 0;
  // With count = 10, groups start at keys 0 and 4, and keys 8 and 9 go through score1.
  for (; p + 4 <= count; p += 4) scores4(q, keys + p * stride, stride, d, out + p);
  for (; p < count; ++p) out[p] = score1(q, keys + p * stride, d);
}

void attn_wsum_avx2(const float* w, const float* values, int64_t stride, int64_t count, int64_t d,
                    float* out) {
  int64_t i = 0;
  // Columns in blocks of 32, then 8, then a masked tail; each column sums over
  // p in order.
  for (; i + 32 <= d; i += 32) {
    // For d = 45, one block covers columns 0 to 31, the next loop 32 to 39, and the masked tail
    // the last 5. Totals start from zero, so out is overwritten, and count = 0 gives zeros.
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int64_t p = 0; p < count; ++p) {
      const float* v = values + p * stride + i;
      const __m256 wv = _mm256_broadcast_ss(w + p);
      a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(v), a0);
      a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(v + 8), a1);
      a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(v + 16), a2);
      a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(v + 24), a3);
    }
    // Stored only once all rows are summed. Later blocks read w and values again, so out must not
    // overlap either of them.
    _mm256_storeu_ps(out + i, a0);
    _mm256_storeu_ps(out + i + 8, a1);
    _mm256_storeu_ps(out + i + 16, a2);
    _mm256_storeu_ps(out + i + 24, a3);
  }
  for (; i + 8 <= d; i += 8) {
    __m256 a0 = _mm256_setzero_ps();
    for (int64_t p = 0; p < count; ++p)
      a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w + p), _mm256_loadu_ps(values + p * stride + i), a0);
    _mm256_storeu_ps(out + i, a0);
  }
  if (i < d) {
    const __m256i m = tail_mask(d - i);
    __m256 a0 = _mm256_setzero_ps();
    for (int64_t p = 0; p < count; ++p)
      a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(w + p), _mm256_maskload_ps(values + p * stride + i, m), a0);
    _mm256_maskstore_ps(out + i, m, a0);
  }
}

}  // namespace tensor::kernels

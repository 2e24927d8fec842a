// AVX2 + FMA exponential-based row kernels.
#include <immintrin.h>

#include <limits>

#include "tensor/kernels/activation.h"

namespace tensor::kernels {

namespace {

// Computes softmax, ELU and GELU over float rows eight lanes at a time, all resting on one
// exponential that is split into a power of two and a small correction. exp_neg joins the two
// parts for softmax and for the erfc behind GELU, while ELU uses them separately. Softmax makes
// three passes over the row: maximum, exponentials with their sum, then scaling. Leftover elements
// go through masked loads and stores that leave memory past the row alone; the mask is a window
// slid over eight ones and eight zeros, so n = 3 sets lanes 0 to 2.
inline __m256i tail_mask(int64_t n) {
  alignas(32) static const int kBits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBits + 8 - n));
}

// For x <= 0: e^x = scale · (1 + q) with scale = 2^round(x·log2 e). Inputs
// below -87 are treated as -87 (callers flush them).
inline void exp_parts(__m256 x, __m256* scale, __m256* q) {
  // The clamp keeps the exponent field valid: -87 · 1.4427 is about -125.5, which rounds to -126,
  // and 127 - 126 = 1 still encodes a normal number. Because the bound is the second operand, a
  // NaN also becomes -87 here, so callers have to deal with NaN themselves.
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two pieces. The first has few significant bits, so its product with n is
  // exact and r keeps its low digits; x = -1 gives n = -1 and r of about -0.307.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  // Horner evaluation that leaves out the leading 1, so q = r + r² · p approximates e^r - 1 and
  // stays precise for small r.
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  *q = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
  const __m256i e = _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127));
  *scale = _mm256_castsi256_ps(_mm256_slli_epi32(e, 23));
}

// e^x for x <= 0, exactly 0 below -87.
inline __m256 exp_neg(__m256 x) {
  __m256 scale, q;
  exp_parts(x, &scale, &q);
  const __m256 e = _mm256_fmadd_ps(scale, q, scale);
  // The test uses the unclamped x, since exp_parts has already raised lower inputs to -87. The
  // ordered compare is false for NaN, which therefore yields 0.
  return _mm256_and_ps(e, _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ));
}

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline float hmax(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Lanes past the mask read as -inf.
inline __m256 load_tail(const float* p, __m256i mask) {
  // -inf never wins the maximum and its exponential is 0, so padding lanes affect neither the
  // maximum nor the sum.
  const __m256 ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  return _mm256_blendv_ps(ninf, _mm256_maskload_ps(p, mask), _mm256_castsi256_ps(mask));
}

}  // namespace

void softmax_row_avx2(const float* in, float* out, int64_t n) {
  if (n <= 0) return;
  __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 vnan = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(in + i);
    vmax = _mm256_max_ps(vmax, x);
    // The maximum returns its second operand when either one is NaN, so a later block can
    // overwrite a NaN in vmax; this separate mask remembers it.
    vnan = _mm256_or_ps(vnan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
  const int64_t rest = n - i;
  const __m256i mask = tail_mask(rest);
  if (rest) {
    const __m256 x = load_tail(in + i, mask);
    vmax = _mm256_max_ps(vmax, x);
    vnan = _mm256_or_ps(vnan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
  }
  if (_mm256_movemask_ps(vnan)) {
    for (int64_t j = 0; j < n; ++j) out[j] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  const float mx = hmax(vmax);
  // Going on would compute -inf - (-inf), which is NaN, so this row is settled here.
  if (mx == -std::numeric_limits<float>::infinity()) {
    for (int64_t j = 0; j < n; ++j) out[j] = 0.0f;
    return;
  }
  const __m256 vm = _mm256_set1_ps(mx);
  __m256 vsum = _mm256_setzero_ps();
  for (i = 0; i + 8 <= n; i += 8) {
    // Each block is loaded before the same positions are stored, which is what allows out to equal
    // in. With a finite maximum, its own lane gives e^0 = 1, so the sum is at least 1.
    const __m256 e = exp_neg(_mm256_sub_ps(_mm256_loadu_ps(in + i), vm));
    _mm256_storeu_ps(out + i, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  if (rest) {
    const __m256 e = exp_neg(_mm256_sub_ps(load_tail(in + i, mask), vm));
    _mm256_maskstore_ps(out + i, mask, e);
    vsum = _mm256_add_ps(vsum, e);
  }
  const __m256 inv = _mm256_set1_ps(1.0f / hsum(vsum));
  for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), inv));
  if (rest) _mm256_maskstore_ps(out + i, mask, _mm256_mul_ps(_mm256_maskload_ps(out + i, mask), inv));
}

namespace {

inline __m256 elu8(__m256 x, __m256 alpha) {
  __m256 scale, q;
  // exp_parts expects x <= 0, so positive lanes run as 0 and get x back below. Inputs under -87
  // need no flush: e^-87 vanishes beside 1 and the result is -alpha.
  exp_parts(_mm256_min_ps(x, _mm256_setzero_ps()), &scale, &q);
  // e^x − 1 = scale · q + (scale − 1), exact near 0 where scale is 1.
  const __m256 em1 = _mm256_fmadd_ps(scale, q, _mm256_sub_ps(scale, _mm256_set1_ps(1.0f)));
  __m256 y = _mm256_mul_ps(alpha, em1);
  y = _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

}  // namespace

void elu_avx2(const float* in, float* out, int64_t n, float alpha) {
  const __m256 va = _mm256_set1_ps(alpha);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, elu8(_mm256_loadu_ps(in + i), va));
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    _mm256_maskstore_ps(out + i, mask, elu8(_mm256_maskload_ps(in + i, mask), va));
  }
}

}  // namespace tensor::kernels

namespace tensor::kernels {

namespace {

// erfc(z) for z >= 0 as t · e^(P(t) − z²), t = 1 / (1 + z/2): a Chebyshev
// fit with relative error below 1.1e-7.
inline __m256 erfc_pos(__m256 z) {
  const __m256 t = _mm256_div_ps(_mm256_set1_ps(1.0f),
                                 _mm256_fmadd_ps(z, _mm256_set1_ps(0.5f), _mm256_set1_ps(1.0f)));
  __m256 p = _mm256_set1_ps(0.17087277f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
  // z² is subtracted inside the exponent with a single rounding. At z = 0, t is 1 and the
  // coefficients sum to nearly 0, giving erfc = 1.
  return _mm256_mul_ps(t, exp_neg(_mm256_fnmadd_ps(z, z, p)));
}

inline __m256 gelu8(__m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 z = _mm256_andnot_ps(sign, _mm256_mul_ps(x, _mm256_set1_ps(0.70710678118654752f)));
  const __m256 e = erfc_pos(z);
  // 1 + erf(x/√2) = erfc(−x/√2): erfc(z) below zero, 2 − erfc(z) above.
  const __m256 neg = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  // For x = 1, e is about 0.3173, s is 1.6827 and y is 0.8413; for x = -1, s is e itself and y is
  // -0.1587, with no subtraction to cancel digits.
  const __m256 s = _mm256_blendv_ps(_mm256_sub_ps(_mm256_set1_ps(2.0f), e), e, neg);
  const __m256 y = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), x), s);
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

}  // namespace

void gelu_avx2(const float* in, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, gelu8(_mm256_loadu_ps(in + i)));
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    _mm256_maskstore_ps(out + i, mask, gelu8(_mm256_maskload_ps(in + i, mask)));
  }
}

}  // namespace tensor::kernels

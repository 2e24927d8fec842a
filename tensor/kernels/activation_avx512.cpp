// AVX-512 exponential-based row kernels.
#include <immintrin.h>

#include <limits>

#include "tensor/kernels/activation.h"

// GCC 12 reports the undefined-vector idiom inside the reduce intrinsics.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tensor::kernels {

namespace {

// Computes softmax, ELU and GELU over float rows sixteen lanes at a time, using mask registers for
// row tails, NaN tracking and lane selection. exp_parts supplies a scale and a correction; exp_neg
// merges them for softmax and erfc_pos, and elu16 combines them so that 1 can be subtracted
// accurately. Softmax first finds the maximum, then stores exponentials while summing them, and
// finally rescales what it stored. The tail mask has its n low bits set, so n = 5 gives 31, and n
// = 0 gives an empty mask.
inline __mmask16 tail_mask(int64_t n) { return static_cast<__mmask16>((1u << n) - 1u); }

// For x <= 0: e^x = scale · (1 + q), scale = 2^round(x·log2 e); inputs below
// -87 are treated as -87 (callers flush them).
inline void exp_parts(__m512 x, __m512* scale, __m512* q) {
  // The bound must stay the second operand: the instruction returns that one for a NaN, so n and r
  // are finite in every lane. NaN inputs are lost at this point and have to be restored or
  // detected by the callers.
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Two-step reduction by n · ln 2, whose short first constant makes the first product exact. For
  // x = -10, n is -14 and r is about -0.296, within the half ln 2 range the polynomial is used on.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  *q = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r);
  *scale = _mm512_scalef_ps(_mm512_set1_ps(1.0f), n);
}

inline __m512 exp_neg(__m512 x) {
  __m512 scale, q;
  exp_parts(x, &scale, &q);
  // Compares the original x, not the clamped copy, so lanes below -87 and NaN lanes drop out of
  // the mask and are zeroed.
  const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_GE_OQ);
  return _mm512_maskz_mov_ps(live, _mm512_fmadd_ps(scale, q, scale));
}

}  // namespace

void softmax_row_avx512(const float* in, float* out, int64_t n) {
  if (n <= 0) return;
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512 vmax = ninf;
  __mmask16 nan = 0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(in + i);
    // A NaN in vmax can be replaced by the next block, because the second operand is returned when
    // either is NaN. The nan mask therefore collects them across the whole row.
    vmax = _mm512_max_ps(vmax, x);
    nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  }
  const int64_t rest = n - i;
  const __mmask16 mask = tail_mask(rest);
  if (rest) {
    // Lanes outside the mask take -inf from ninf instead of memory, so they cannot raise the
    // maximum, even when the row holds only negative values.
    const __m512 x = _mm512_mask_loadu_ps(ninf, mask, in + i);
    vmax = _mm512_max_ps(vmax, x);
    nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  }
  if (nan) {
    for (int64_t j = 0; j < n; ++j) out[j] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  const float mx = _mm512_reduce_max_ps(vmax);
  if (mx == -std::numeric_limits<float>::infinity()) {
    for (int64_t j = 0; j < n; ++j) out[j] = 0.0f;
    return;
  }
  const __m512 vm = _mm512_set1_ps(mx);
  __m512 vsum = _mm512_setzero_ps();
  for (i = 0; i + 16 <= n; i += 16) {
    // The row is read again here, and each block is stored only after it is loaded, so in-place
    // use works. Subtracting the maximum keeps each exponent at or below 0, so large inputs cannot
    // overflow.
    const __m512 e = exp_neg(_mm512_sub_ps(_mm512_loadu_ps(in + i), vm));
    _mm512_storeu_ps(out + i, e);
    vsum = _mm512_add_ps(vsum, e);
  }
  if (rest) {
    // The padding has to be -inf here too: a zero would turn into e^(0 - mx) and be added to the
    // sum.
    const __m512 e = exp_neg(_mm512_sub_ps(_mm512_mask_loadu_ps(ninf, mask, in + i), vm));
    _mm512_mask_storeu_ps(out + i, mask, e);
    vsum = _mm512_add_ps(vsum, e);
  }
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
  for (i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_loadu_ps(out + i), inv));
  // This pass reads the exponentials back from out, so it must follow the stores above, tail
  // included.
  if (rest) _mm512_mask_storeu_ps(out + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, out + i), inv));
}

namespace {

inline __m512 elu16(__m512 x, __m512 alpha) {
  __m512 scale, q;
  // Positive and NaN lanes both enter as 0, since the minimum returns its second operand for NaN;
  // keep puts the original x back in both kinds of lane.
  exp_parts(_mm512_min_ps(x, _mm512_setzero_ps()), &scale, &q);
  // Joining scale and q first and then subtracting 1 would cancel digits near 0. For x = -1, scale
  // is 0.5 and q about -0.264, so the result is -0.132 - 0.5 = -0.632.
  const __m512 em1 = _mm512_fmadd_ps(scale, q, _mm512_sub_ps(scale, _mm512_set1_ps(1.0f)));
  const __m512 y = _mm512_mul_ps(alpha, em1);
  const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GT_OQ) |
                         _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  return _mm512_mask_mov_ps(y, keep, x);
}

}  // namespace

void elu_avx512(const float* in, float* out, int64_t n, float alpha) {
  const __m512 va = _mm512_set1_ps(alpha);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, elu16(_mm512_loadu_ps(in + i), va));
  if (i < n) {
    const __mmask16 mask = tail_mask(n - i);
    // Lanes outside the mask are loaded as 0 and computed along with the rest, but the masked
    // store does not write them.
    _mm512_mask_storeu_ps(out + i, mask, elu16(_mm512_maskz_loadu_ps(mask, in + i), va));
  }
}

}  // namespace tensor::kernels

namespace tensor::kernels {

namespace {

// erfc(z) for z >= 0 as t · e^(P(t) − z²), t = 1 / (1 + z/2): a Chebyshev
// fit with relative error below 1.1e-7.
inline __m512 erfc_pos(__m512 z) {
  const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f),
                                 _mm512_fmadd_ps(z, _mm512_set1_ps(0.5f), _mm512_set1_ps(1.0f)));
  __m512 p = _mm512_set1_ps(0.17087277f);
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.82215223f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.48851587f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.13520398f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.27886807f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.18628806f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.09678418f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.37409196f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.00002368f));
  p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.26551223f));
  // The fused step forms P(t) - z² with one rounding, which matters because an absolute error in
  // the exponent becomes a relative error in erfc. Exponents below -87 give exactly 0.
  return _mm512_mul_ps(t, exp_neg(_mm512_fnmadd_ps(z, z, p)));
}

inline __m512 gelu16(__m512 x) {
  const __m512 z = _mm512_abs_ps(_mm512_mul_ps(x, _mm512_set1_ps(0.70710678118654752f)));
  const __m512 e = erfc_pos(z);
  const __mmask16 neg = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  // Negative lanes take erfc(z) directly and the others 2 - erfc(z). At x = -3, e is about 0.0027,
  // a value that 1 + erf would reach only by cancelling nearly equal numbers.
  const __m512 s = _mm512_mask_mov_ps(_mm512_sub_ps(_mm512_set1_ps(2.0f), e), neg, e);
  const __m512 y = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), x), s);
  return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

}  // namespace

void gelu_avx512(const float* in, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, gelu16(_mm512_loadu_ps(in + i)));
  if (i < n) {
    const __mmask16 mask = tail_mask(n - i);
    _mm512_mask_storeu_ps(out + i, mask, gelu16(_mm512_maskz_loadu_ps(mask, in + i)));
  }
}

}  // namespace tensor::kernels

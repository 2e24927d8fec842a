// AVX2 dot products of the block formats. Integer inner sums are exact; the
// legacy formats accumulate their per-block products in vector lanes, so
// their float sums differ from the reference in rounding only. The K formats
// finish each super-block with the reference's scalar formula (up to the
// compiler fusing a multiply-add there).
//
// Activation quants are taken to lie in -127..127, as every quantiser here
// produces them (the sign trick below cannot negate -128).
#include <immintrin.h>

#include <vector>

#include <cmath>
#include <cstring>

#include "tensor/kernels/quant.h"

namespace tensor::kernels {

namespace {

inline float h2f(uint16_t h) { return _cvtsh_ss(h); }

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

inline int hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Eight i32 lanes of pairwise sums of x[i]·y[i] (both signed bytes).
inline __m256i dot_i8(__m256i x, __m256i y) {
  const __m256i ax = _mm256_sign_epi8(x, x);
  const __m256i sy = _mm256_sign_epi8(y, x);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sy), _mm256_set1_epi16(1));
}

// Eight i32 lanes of pairwise sums of u[i]·y[i] (u unsigned, small enough
// that a pair never saturates 16 bits).
inline __m256i dot_u8_i8(__m256i u, __m256i y) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, y), _mm256_set1_epi16(1));
}

// The 32 nibbles of 16 packed bytes: low nibbles first, then high nibbles.
inline __m256i unpack_nibbles(const uint8_t* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m256i both = _mm256_set_m128i(_mm_srli_epi16(b, 4), b);
  return _mm256_and_si256(both, _mm256_set1_epi8(0x0F));
}

// Byte i is 0xFF when bit i of the little-endian u32 at p is set, else 0.
inline __m256i bits_to_bytes(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(x)),
      _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0));
  const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// ---------------------------------------------------------------- legacy

// The block scales as floats and the quants' magnitudes of a group of weight
// rows, prepared once for many activation rows (block k of row j at
// [j * nb + k] / [k * NW + j]).
struct WeightGroup {
  const float* scales;
  const __m256i* mags;
};

// Q8_0 x Q8_0 for NW weight rows against one activation row whose block
// scales `da` are already floats. With a prepared group, each product takes
// one sign operation instead of two: |w| · sign(a, w) == |w| · (a · sign w).
// Even and odd blocks sum in two chains, so a lone row does not wait on one
// chain's latency; the integer sums are exact, so each row's arithmetic is
// the same whatever NW is and with or without a group.
template <int NW>
inline void q8_0_rows(int64_t nb, const uint8_t* w, int64_t w_row_bytes, const BlockQ8_0* a,
                      const float* da, const WeightGroup* group, float* out) {
  __m256 acc[NW][2];
  for (int j = 0; j < NW; ++j) acc[j][0] = acc[j][1] = _mm256_setzero_ps();
  auto block = [&](int64_t k, int chain) {
    const __m256i qa = load32(a[k].qs);
    for (int j = 0; j < NW; ++j) {
      const auto* b = reinterpret_cast<const BlockQ8_0*>(w + j * w_row_bytes) + k;
      const __m256i qw = load32(b->qs);
      const __m256i sums = group ? _mm256_madd_epi16(_mm256_maddubs_epi16(group->mags[k * NW + j],
                                                                          _mm256_sign_epi8(qa, qw)),
                                                     _mm256_set1_epi16(1))
                                 : dot_i8(qw, qa);
      const float scale = (group ? group->scales[j * nb + k] : h2f(b->d)) * da[k];
      acc[j][chain] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(scale), acc[j][chain]);
    }
  };
  int64_t k = 0;
  for (; k + 2 <= nb; k += 2) {
    block(k, 0);
    block(k + 1, 1);
  }
  if (k < nb) block(k, 0);
  for (int j = 0; j < NW; ++j) out[j] = hsum(_mm256_add_ps(acc[j][0], acc[j][1]));
}

void act_scales(const BlockQ8_0* a, int64_t nb, float* da) {
  for (int64_t k = 0; k < nb; ++k) da[k] = h2f(a[k].d);
}

float vec_dot_q8_0(int64_t n, const void* w, const void* a) {
  const int64_t nb = n / kQK;
  const auto* ab = static_cast<const BlockQ8_0*>(a);
  thread_local std::vector<float> da;
  da.resize(static_cast<size_t>(nb));
  act_scales(ab, nb, da.data());
  float r;
  q8_0_rows<1>(nb, static_cast<const uint8_t*>(w), 0, ab, da.data(), nullptr, &r);
  return r;
}

void mat_dot_q8_0(int64_t n, const void* w, int64_t w_row_bytes, int64_t nw, const void* a,
                  int64_t a_row_bytes, int64_t na, float* y, int64_t y_stride) {
  const int64_t nb = n / kQK;
  const auto* wb = static_cast<const uint8_t*>(w);
  const auto* ab = static_cast<const uint8_t*>(a);
  auto act = [&](int64_t i) { return reinterpret_cast<const BlockQ8_0*>(ab + i * a_row_bytes); };
  // The activations' block scales as floats, converted once for all rows.
  thread_local std::vector<float> scales;
  scales.resize(static_cast<size_t>(na * nb));
  for (int64_t i = 0; i < na; ++i) act_scales(act(i), nb, scales.data() + i * nb);
  constexpr int kGroup = 4;
  int64_t j = 0;
  // A few activation rows are bound by the weight stream, which one weight
  // row at a time reads about twice as fast. More rows share each group of
  // weight rows, prepared once for all of them. Tiling never changes a result.
  if (na >= 4) {
    struct alignas(32) Quants {
      uint8_t q[kQK];
    };
    thread_local std::vector<float> group_scales;
    thread_local std::vector<Quants> group_mags;
    group_scales.resize(static_cast<size_t>(kGroup * nb));
    group_mags.resize(static_cast<size_t>(kGroup * nb));
    auto* mags = reinterpret_cast<__m256i*>(group_mags.data());
    const WeightGroup group{group_scales.data(), mags};
    float out[kGroup];
    for (; j + kGroup <= nw; j += kGroup) {
      for (int r = 0; r < kGroup; ++r) {
        const auto* row = reinterpret_cast<const BlockQ8_0*>(wb + (j + r) * w_row_bytes);
        for (int64_t k = 0; k < nb; ++k) {
          group_scales[r * nb + k] = h2f(row[k].d);
          const __m256i q = load32(row[k].qs);
          _mm256_store_si256(mags + k * kGroup + r, _mm256_sign_epi8(q, q));
        }
      }
      for (int64_t i = 0; i < na; ++i) {
        q8_0_rows<kGroup>(nb, wb + j * w_row_bytes, w_row_bytes, act(i), scales.data() + i * nb, &group,
                          out);
        std::memcpy(y + i * y_stride + j, out, sizeof out);
      }
    }
  }
  for (; j < nw; ++j)
    for (int64_t i = 0; i < na; ++i)
      q8_0_rows<1>(nb, wb + j * w_row_bytes, w_row_bytes, act(i), scales.data() + i * nb, nullptr,
                   y + i * y_stride + j);
}

float vec_dot_q8_1(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ8_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  __m256 acc = _mm256_setzero_ps();
  for (int64_t k = 0; k < n / kQK; ++k) {
    const __m256 p = _mm256_cvtepi32_ps(dot_i8(load32(x[k].qs), load32(y[k].qs)));
    acc = _mm256_fmadd_ps(p, _mm256_set1_ps(h2f(x[k].d) * h2f(y[k].d)), acc);
  }
  return hsum(acc);
}

float vec_dot_q4_0(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_0*>(w);
  const auto* y = static_cast<const BlockQ8_0*>(a);
  __m256 acc = _mm256_setzero_ps();
  for (int64_t k = 0; k < n / kQK; ++k) {
    const __m256i q = _mm256_sub_epi8(unpack_nibbles(x[k].qs), _mm256_set1_epi8(8));
    const __m256 p = _mm256_cvtepi32_ps(dot_i8(q, load32(y[k].qs)));
    acc = _mm256_fmadd_ps(p, _mm256_set1_ps(h2f(x[k].d) * h2f(y[k].d)), acc);
  }
  return hsum(acc);
}

float vec_dot_q5_0(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_0*>(w);
  const auto* y = static_cast<const BlockQ8_0*>(a);
  __m256 acc = _mm256_setzero_ps();
  for (int64_t k = 0; k < n / kQK; ++k) {
    // (nibble | bit << 4) - 16 == nibble - (bit ? 0 : 16)
    const __m256i missing = _mm256_andnot_si256(bits_to_bytes(x[k].qh), _mm256_set1_epi8(16));
    const __m256i q = _mm256_sub_epi8(unpack_nibbles(x[k].qs), missing);
    const __m256 p = _mm256_cvtepi32_ps(dot_i8(q, load32(y[k].qs)));
    acc = _mm256_fmadd_ps(p, _mm256_set1_ps(h2f(x[k].d) * h2f(y[k].d)), acc);
  }
  return hsum(acc);
}

float vec_dot_q4_1(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  __m256 acc = _mm256_setzero_ps();
  float mins = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    const __m256 p = _mm256_cvtepi32_ps(dot_u8_i8(unpack_nibbles(x[k].qs), load32(y[k].qs)));
    acc = _mm256_fmadd_ps(p, _mm256_set1_ps(h2f(x[k].d) * h2f(y[k].d)), acc);
    mins += h2f(x[k].m) * h2f(y[k].s);
  }
  return hsum(acc) + mins;
}

float vec_dot_q5_1(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  __m256 acc = _mm256_setzero_ps();
  float mins = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    const __m256i high = _mm256_and_si256(bits_to_bytes(x[k].qh), _mm256_set1_epi8(16));
    const __m256i q = _mm256_or_si256(unpack_nibbles(x[k].qs), high);
    const __m256 p = _mm256_cvtepi32_ps(dot_u8_i8(q, load32(y[k].qs)));
    acc = _mm256_fmadd_ps(p, _mm256_set1_ps(h2f(x[k].d) * h2f(y[k].d)), acc);
    mins += h2f(x[k].m) * h2f(y[k].s);
  }
  return hsum(acc) + mins;
}

// Q8_0 quantiser with the reference's arithmetic: the same f32 d and 1/d,
// the same product x·(1/d), rounded half away from zero, NaN to -127.
void quantize_q8_0_fast(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ8_0*>(dst);
  const __m256 sign_bit = _mm256_set1_ps(-0.0f);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    __m256 v[4];
    __m256 amax = _mm256_setzero_ps();
    for (int i = 0; i < 4; ++i) {
      v[i] = _mm256_loadu_ps(x + 8 * i);
      amax = _mm256_max_ps(_mm256_andnot_ps(sign_bit, v[i]), amax);  // NaN lanes keep amax
    }
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_movehdup_ps(m));
    const float d = _mm_cvtss_f32(m) / 127.f;
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = static_cast<uint16_t>(_cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT));
    __m256i q[4];
    for (int i = 0; i < 4; ++i) {
      const __m256 s = _mm256_mul_ps(v[i], _mm256_set1_ps(id));
      const __m256 t = _mm256_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256 frac = _mm256_andnot_ps(sign_bit, _mm256_sub_ps(s, t));
      const __m256 away = _mm256_or_ps(_mm256_and_ps(s, sign_bit), _mm256_set1_ps(1.0f));
      __m256 r = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ), away));
      r = _mm256_max_ps(r, _mm256_set1_ps(-127.f));  // NaN lanes become -127
      r = _mm256_min_ps(r, _mm256_set1_ps(127.f));
      q[i] = _mm256_cvtps_epi32(r);
    }
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    const __m256i ordered = _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b->qs), ordered);
  }
}

// ---------------------------------------------------------------- K formats

inline float q8k_scale(const BlockQ8_K& b) {
  float d;
  std::memcpy(&d, &b.d, sizeof d);
  return d;
}

// Σ_j m[j] · (bsums[2j] + bsums[2j+1])
inline int k_min_sum(const uint8_t* m, const int16_t* bsums) {
  int s = 0;
  for (int j = 0; j < 8; ++j) s += m[j] * (bsums[2 * j] + bsums[2 * j + 1]);
  return s;
}

// Q4_K and Q5_K: the scaled integer sum of one super-block.
template <bool kFifthBit>
inline int k45_isum(const uint8_t* qs, const uint8_t* qh, const uint8_t* sc, const int8_t* qa) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i one = _mm256_set1_epi8(1);
  __m256i hbits = kFifthBit ? load32(qh) : _mm256_setzero_si256();
  __m256i sum = _mm256_setzero_si256();
  for (int c = 0; c < 4; ++c) {
    const __m256i q = load32(qs + 32 * c);
    __m256i lo = _mm256_and_si256(q, low4);
    __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
    if (kFifthBit) {
      lo = _mm256_or_si256(lo, _mm256_slli_epi16(_mm256_and_si256(hbits, one), 4));
      hi = _mm256_or_si256(hi, _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 1), one), 4));
      hbits = _mm256_srli_epi16(hbits, 2);
    }
    const __m256i p1 = _mm256_maddubs_epi16(lo, load32(qa + 64 * c));
    const __m256i p2 = _mm256_maddubs_epi16(hi, load32(qa + 64 * c + 32));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p1, _mm256_set1_epi16(sc[2 * c])));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(p2, _mm256_set1_epi16(sc[2 * c + 1])));
  }
  return hsum_i32(sum);
}

float vec_dot_q4_k(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    uint8_t sc[8], m[8];
    unpack_k_scales(x[k].scales, sc, m);
    const int isum = k45_isum<false>(x[k].qs, nullptr, sc, y[k].qs);
    const int msum = k_min_sum(m, y[k].bsums);
    const float da = q8k_scale(y[k]);
    sum += da * h2f(x[k].d) * static_cast<float>(isum) - da * h2f(x[k].dmin) * static_cast<float>(msum);
  }
  return sum;
}

float vec_dot_q5_k(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    uint8_t sc[8], m[8];
    unpack_k_scales(x[k].scales, sc, m);
    const int isum = k45_isum<true>(x[k].qs, x[k].qh, sc, y[k].qs);
    const int msum = k_min_sum(m, y[k].bsums);
    const float da = q8k_scale(y[k]);
    sum += da * h2f(x[k].d) * static_cast<float>(isum) - da * h2f(x[k].dmin) * static_cast<float>(msum);
  }
  return sum;
}

float vec_dot_q6_k(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ6_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i two_bits = _mm256_set1_epi8(3);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    __m256i acc = _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = x[k].ql + 64 * h;
      const __m256i qh = load32(x[k].qh + 32 * h);
      const __m256i l0 = load32(ql), l1 = load32(ql + 32);
      __m256i q[4];
      q[0] = _mm256_or_si256(_mm256_and_si256(l0, low4),
                             _mm256_slli_epi16(_mm256_and_si256(qh, two_bits), 4));
      q[1] = _mm256_or_si256(_mm256_and_si256(l1, low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2), two_bits), 4));
      q[2] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l0, 4), low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 4), two_bits), 4));
      q[3] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l1, 4), low4),
                             _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 6), two_bits), 4));
      for (int p = 0; p < 4; ++p) {
        // 32 values = sub-blocks s and s + 1 of 16 values each.
        const int s = 8 * h + 2 * p;
        const __m256i prod = _mm256_maddubs_epi16(q[p], load32(y[k].qs + 128 * h + 32 * p));
        const __m256i scale = _mm256_set_m128i(_mm_set1_epi16(x[k].scales[s + 1]),
                                               _mm_set1_epi16(x[k].scales[s]));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(prod, scale));
      }
    }
    // The stored quants carry +32: take 32 · Σ scale · (sum of the activations) back off.
    int offset = 0;
    for (int i = 0; i < 16; ++i) offset += x[k].scales[i] * y[k].bsums[i];
    const int isum = hsum_i32(acc) - 32 * offset;
    sum += q8k_scale(y[k]) * h2f(x[k].d) * static_cast<float>(isum);
  }
  return sum;
}

float vec_dot_q8_k(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ8_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    __m256i acc = _mm256_setzero_si256();
    for (int c = 0; c < 8; ++c) acc = _mm256_add_epi32(acc, dot_i8(load32(x[k].qs + 32 * c), load32(y[k].qs + 32 * c)));
    sum += q8k_scale(x[k]) * q8k_scale(y[k]) * static_cast<float>(hsum_i32(acc));
  }
  return sum;
}

constexpr KernelTable make_table() {
  KernelTable t;
  auto set = [&](int id, VecDotFn v, MatDotFn m) { t.dot[id] = {v, m}; };
  set(2, vec_dot_q4_0, mat_dot_by_rows<vec_dot_q4_0>);
  set(3, vec_dot_q4_1, mat_dot_by_rows<vec_dot_q4_1>);
  set(6, vec_dot_q5_0, mat_dot_by_rows<vec_dot_q5_0>);
  set(7, vec_dot_q5_1, mat_dot_by_rows<vec_dot_q5_1>);
  set(8, vec_dot_q8_0, mat_dot_q8_0);
  set(9, vec_dot_q8_1, mat_dot_by_rows<vec_dot_q8_1>);
  set(12, vec_dot_q4_k, mat_dot_by_rows<vec_dot_q4_k>);
  set(13, vec_dot_q5_k, mat_dot_by_rows<vec_dot_q5_k>);
  set(14, vec_dot_q6_k, mat_dot_by_rows<vec_dot_q6_k>);
  set(15, vec_dot_q8_k, mat_dot_by_rows<vec_dot_q8_k>);
  t.quantize_act[8] = quantize_q8_0_fast;
  t.quantize_act[9] = quantize_q8_1;
  t.quantize_act[15] = quantize_q8_k;
  return t;
}

constinit const KernelTable kTable = make_table();

}  // namespace

const KernelTable& avx2_kernels() { return kTable; }

}  // namespace tensor::kernels

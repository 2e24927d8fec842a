// AVX-512 (with VNNI) kernels. Q8_0, the weight format of the hot matrix
// products, has a tiled kernel working on two blocks per register; the other
// formats use the AVX2 kernels.
#include <immintrin.h>

#include <algorithm>

#include "tensor/kernels/quant.h"

// GCC 12 reports the deliberately undefined upper halves inside its own
// AVX-512 intrinsics as uninitialized.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor::kernels {

namespace {

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// The quants of blocks k and k + 1, or of block k and zeros.
inline __m512i load_pair(const BlockQ8_0* b, bool both) {
  const __m512i lo = _mm512_zextsi256_si512(load32(b[0].qs));
  return both ? _mm512_inserti64x4(lo, load32(b[1].qs), 1) : lo;
}

// Lanes 0-7: the scale of block k; lanes 8-15: of block k + 1 (0 if absent).
inline __m512 scale_pair(const BlockQ8_0* b, bool both) {
  const __m128i h0 = _mm_set1_epi16(static_cast<short>(b[0].d));
  const __m128i h1 = both ? _mm_set1_epi16(static_cast<short>(b[1].d)) : _mm_setzero_si128();
  return _mm512_cvtph_ps(_mm256_set_m128i(h1, h0));
}

// y[i * y_stride + j] for NA activation rows and NW weight rows over nb
// blocks. Every (i, j) pair goes through the same operations whatever NW and
// NA are, so tiling never changes a result.
template <int NW, int NA>
inline void q8_0_tile(int64_t nb, const uint8_t* w, int64_t w_row_bytes, const uint8_t* a,
                      int64_t a_row_bytes, float* y, int64_t y_stride) {
  __m512 acc[NA][NW];
  for (int i = 0; i < NA; ++i)
    for (int j = 0; j < NW; ++j) acc[i][j] = _mm512_setzero_ps();
  // VNNI multiplies unsigned by signed bytes: with a + 128 in place of a,
  // Σ (a + 128)·w = Σ a·w + 128·Σ w, so each weight block's sum starts the
  // accumulation at -128·Σ w. Exact for every int8 a and w.
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i zero = _mm512_setzero_si512();
  for (int64_t k = 0; k < nb; k += 2) {
    const bool both = k + 1 < nb;
    __m512i wq[NW], start[NW];
    __m512 dw[NW];
    for (int j = 0; j < NW; ++j) {
      const auto* b = reinterpret_cast<const BlockQ8_0*>(w + j * w_row_bytes) + k;
      wq[j] = load_pair(b, both);
      start[j] = _mm512_sub_epi32(zero, _mm512_dpbusd_epi32(zero, bias, wq[j]));
      dw[j] = scale_pair(b, both);
    }
    for (int i = 0; i < NA; ++i) {
      const auto* c = reinterpret_cast<const BlockQ8_0*>(a + i * a_row_bytes) + k;
      const __m512i qa = _mm512_xor_si512(load_pair(c, both), bias);  // a + 128, unsigned
      const __m512 da = scale_pair(c, both);
      for (int j = 0; j < NW; ++j) {
        const __m512i dot = _mm512_dpbusd_epi32(start[j], qa, wq[j]);
        acc[i][j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(dw[j], da), acc[i][j]);
      }
    }
  }
  for (int i = 0; i < NA; ++i)
    for (int j = 0; j < NW; ++j) y[i * y_stride + j] = _mm512_reduce_add_ps(acc[i][j]);
}

float vec_dot_q8_0(int64_t n, const void* w, const void* a) {
  float r;
  q8_0_tile<1, 1>(n / kQK, static_cast<const uint8_t*>(w), 0, static_cast<const uint8_t*>(a), 0, &r, 1);
  return r;
}

constexpr int kActTile = 4;

template <int NW>
inline void q8_0_rows(int64_t nb, const uint8_t* w, int64_t w_row_bytes, const uint8_t* a,
                      int64_t a_row_bytes, int64_t na, float* y, int64_t y_stride) {
  int64_t i = 0;
  for (; i + kActTile <= na; i += kActTile)
    q8_0_tile<NW, kActTile>(nb, w, w_row_bytes, a + i * a_row_bytes, a_row_bytes, y + i * y_stride, y_stride);
  for (; i < na; ++i)
    q8_0_tile<NW, 1>(nb, w, w_row_bytes, a + i * a_row_bytes, a_row_bytes, y + i * y_stride, y_stride);
}

void mat_dot_q8_0(int64_t n, const void* w, int64_t w_row_bytes, int64_t nw, const void* a,
                  int64_t a_row_bytes, int64_t na, float* y, int64_t y_stride) {
  const int64_t nb = n / kQK;
  const auto* wb = static_cast<const uint8_t*>(w);
  const auto* ab = static_cast<const uint8_t*>(a);
  // Activation rows in panels that stay in the L2 cache while the weight rows
  // stream past them.
  const int64_t panel = std::max<int64_t>(4, (256 << 10) / std::max<int64_t>(a_row_bytes, 1) / 4 * 4);
  for (int64_t i0 = 0; i0 < na; i0 += panel) {
    const int64_t np = std::min(panel, na - i0);
    const uint8_t* ap = ab + i0 * a_row_bytes;
    float* yp = y + i0 * y_stride;
    int64_t j = 0;
    // With fewer activation rows than a tile, the product is bound by the
    // weight stream, and one weight row at a time streams from memory about
    // twice as fast as four side by side. Tiling never changes a result.
    if (np >= kActTile)
      for (; j + 4 <= nw; j += 4)
        q8_0_rows<4>(nb, wb + j * w_row_bytes, w_row_bytes, ap, a_row_bytes, np, yp + j, y_stride);
    for (; j < nw; ++j)
      q8_0_rows<1>(nb, wb + j * w_row_bytes, w_row_bytes, ap, a_row_bytes, np, yp + j, y_stride);
  }
}

}  // namespace

const KernelTable& avx512vnni_kernels() {
  static const KernelTable table = [] {
    KernelTable t = avx2_kernels();
    t.dot[8] = {vec_dot_q8_0, mat_dot_q8_0};
    return t;
  }();
  return table;
}

}  // namespace tensor::kernels

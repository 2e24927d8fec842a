// AVX2 + FMA matrix-product kernels.
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

#include "tensor/kernels/gemm.h"

namespace tensor::kernels {

namespace {

// Computes blocks of matrix products eight floats at a time. gemm_nt_avx2 forms dot products in
// tiles of rows and columns and ends each element with a horizontal sum of eight lanes.
// gemm_nn_avx2 picks by block shape among small register tiles, row streaming over a wide B, and a
// packed product; each route adds an element's products in order of p, so the choice changes speed
// and not bits. The streaming and packed routes park partial sums in C between passes, so C must
// not overlap A or B.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Lanes [0, n) set, 0 <= n <= 8.
inline __m256i tail_mask(int64_t n) {
  // The load slides an eight-lane window over eight ones and eight zeros: n = 3 starts at index 5
  // and sees three set lanes then five clear ones, and n = 0 starts at 8 and sees only zeros.
  alignas(32) static const int kBits[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kBits + 8 - n));
}

// Computes MR x NR dot products together. Each accumulator holds eight partial sums, lane q taking
// the products whose p is q modulo 8, so rounding depends on k alone and not on the tile shape.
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
  // The last 1 to 7 values go through masked loads, which do not touch memory past the row ends
  // and fill the other lanes with zero, so those partial sums stay as they are. With k = 19, two
  // full steps are followed by a mask of 3.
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

// Columns that do not fill a tile are done one at a time, through the same operations per element.
// With NR = 3 and n = 8, two tiles cover columns 0 to 5 and two single columns follow.
template <int MR, int NR>
inline void nt_rows(const float* a, int64_t lda, const float* b, int64_t ldb, float* c,
                    int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  for (; j + NR <= n; j += NR) nt_block<MR, NR>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
  for (; j < n; ++j) nt_block<MR, 1>(a, lda, b + j * ldb, ldb, c + j, ldc, k);
}

// Fills a tile of MR rows by 8 · NV columns. Each lane belongs to one output element, so no
// horizontal sum is needed and the products enter strictly in order of p.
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

// Handles the last 1 to 7 columns. The mask guards both sides: B is not read past the block's
// columns, and C's floats beyond them keep their values.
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

// Covers n columns from wide to narrow: n = 45 gives one tile of 24, two of 8 and a tail of 5.
template <int MR>
inline void nn_rows(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb,
                    float* c, int64_t ldc, int64_t n, int64_t k) {
  int64_t j = 0;
  // With four rows, 24 columns take 12 accumulators, three vectors of B and one broadcast value,
  // which is all 16 vector registers.
  for (; j + 24 <= n; j += 24) nn_block<MR, 3>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  for (; j + 8 <= n; j += 8) nn_block<MR, 1>(a, rsa, csa, b + j, ldb, c + j, ldc, k);
  if (j < n) nn_tail<MR>(a, rsa, csa, b + j, ldb, c + j, ldc, k, n - j);
}

// The route without buffers, which also serves nn_packed when its allocation fails. A and C
// advance with the row group, while every group reads B from its start.
void nn_small(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
              int64_t ldc, int64_t m, int64_t n, int64_t k) {
  for_row_groups(m, [&](auto rows, int64_t i) {
    nn_rows<decltype(rows)::value>(a + i * rsa, rsa, csa, b, ldb, c + i * ldc, ldc, n, k);
  });
}

// ---- few rows against a wide B
//
// B is read row after row, the way it lies in memory, and each row is
// applied to the rows of C kept in the cache: a long B (a weight, say) is
// streamed once instead of being walked column block by column block down
// rows far apart. Four rows of B per pass over C; an element's products still
// come in order of p, one fused multiply-add each.
constexpr int64_t kStreamFloats = 2048;  // of C kept in the cache per pass

// The loops nest as column panel, then rows of B in fours, then rows of C. C holds the running
// sums between passes, so p must advance in order within a panel.
void nn_stream(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
               int64_t ldc, int64_t m, int64_t n, int64_t k) {
  // The panel width keeps m rows of C within the float budget, rounded down to whole vectors. For
  // m = 3, 2048 / 3 = 682 becomes 680 columns, or 2040 floats. The floor of 64 takes effect only
  // above 32 rows.
  const int64_t panel = std::max<int64_t>(64, kStreamFloats / m / 8 * 8);
  for (int64_t j0 = 0; j0 < n; j0 += panel) {
    const int64_t w = std::min(panel, n - j0), full = w / 8 * 8;
    const __m256i mask = tail_mask(w - full);
    for (int64_t p = 0; p < k; p += 4) {
      // With k = 10 the passes take 4, 4 and 2 rows of B; a short last pass goes row by row in the
      // else branch.
      const int64_t pk = std::min<int64_t>(4, k - p);
      // The prefetch is limited to passes followed by four more whole rows, and its step of 16
      // floats is one 64-byte cache line.
      const float* b0 = b + p * ldb + j0;
      // The next rows start far away: fetch them while these are used.
      if (p + 8 <= k)
        for (int64_t q = 4; q < 8; ++q)
          for (int64_t v = 0; v < w; v += 16)
            _mm_prefetch(reinterpret_cast<const char*>(b0 + q * ldb + v), _MM_HINT_T0);
      for (int64_t i = 0; i < m; ++i) {
        const float* ai = a + i * rsa + p * csa;
        float* ci = c + i * ldc + j0;
        if (pk == 4) {
          const __m256 a0 = _mm256_broadcast_ss(ai), a1 = _mm256_broadcast_ss(ai + csa);
          const __m256 a2 = _mm256_broadcast_ss(ai + 2 * csa), a3 = _mm256_broadcast_ss(ai + 3 * csa);
          // Chains four fused multiply-adds in order of p. Summing them in pairs would round
          // differently and break bit equality with the other NN routes.
          auto step = [&](__m256 acc, int64_t v, auto load) {
            acc = _mm256_fmadd_ps(a0, load(b0 + v), acc);
            acc = _mm256_fmadd_ps(a1, load(b0 + ldb + v), acc);
            acc = _mm256_fmadd_ps(a2, load(b0 + 2 * ldb + v), acc);
            return _mm256_fmadd_ps(a3, load(b0 + 3 * ldb + v), acc);
          };
          auto whole = [](const float* q) { return _mm256_loadu_ps(q); };
          auto part = [&](const float* q) { return _mm256_maskload_ps(q, mask); };
          for (int64_t v = 0; v < full; v += 8) {
            // The first pass starts from zero and ignores what C held; later passes pick up the
            // sum stored there.
            const __m256 acc = p == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(ci + v);
            _mm256_storeu_ps(ci + v, step(acc, v, whole));
          }
          if (full < w) {
            const __m256 acc = p == 0 ? _mm256_setzero_ps() : _mm256_maskload_ps(ci + full, mask);
            _mm256_maskstore_ps(ci + full, mask, step(acc, full, part));
          }
        } else {
          for (int64_t q = 0; q < pk; ++q) {
            const __m256 aq = _mm256_broadcast_ss(ai + q * csa);
            const float* bq = b0 + q * ldb;
            for (int64_t v = 0; v < full; v += 8) {
              // This branch sees p = 0 only when k is below 4. Then the first row of B starts the
              // sum and the next ones continue it, hence the test on p + q.
              const __m256 acc = p + q == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(ci + v);
              _mm256_storeu_ps(ci + v, _mm256_fmadd_ps(aq, _mm256_loadu_ps(bq + v), acc));
            }
            if (full < w) {
              const __m256 acc = p + q == 0 ? _mm256_setzero_ps() : _mm256_maskload_ps(ci + full, mask);
              _mm256_maskstore_ps(ci + full, mask,
                                  _mm256_fmadd_ps(aq, _mm256_maskload_ps(bq + full, mask), acc));
            }
          }
        }
      }
    }
  }
}

// ---- packed product for large blocks
//
// B is copied, kKc rows by kNc columns at a time, into panels of 16 columns
// ([panel][p][16], zero-padded); A, 6 rows by kKc at a time, into [p][6].
// A 6 x 16 register tile then runs over the packed rows. An element's sum
// still starts at 0 and takes its products in order of p, one fused
// multiply-add each, carried across kKc blocks through C: the same bits as
// nn_block, whatever the blocking.
constexpr int64_t kMr = 6, kNr = 16, kKc = 256, kNc = 512;

// The panel starting at column j0 begins at dst + j0 · kc, which nn_packed relies on to find it.
// With nc = 40 there are three panels, the last holding 8 real columns and 8 of zeros, so dst
// needs room for nc rounded up to 16.
void pack_b(const float* b, int64_t ldb, int64_t kc, int64_t nc, float* dst) {
  for (int64_t j0 = 0; j0 < nc; j0 += kNr) {
    const int64_t w = std::min(kNr, nc - j0);
    for (int64_t p = 0; p < kc; ++p, dst += kNr) {
      const float* src = b + p * ldb + j0;
      if (w == kNr) {
        _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
        _mm256_storeu_ps(dst + 8, _mm256_loadu_ps(src + 8));
      } else {
        for (int64_t j = 0; j < kNr; ++j) dst[j] = j < w ? src[j] : 0.0f;
      }
    }
  }
}

// Rows missing from a short group are packed as zeros, so the tile can run six rows regardless;
// its store step drops the extra ones.
void pack_a(const float* a, int64_t rsa, int64_t csa, int64_t mr, int64_t kc, float* dst) {
  for (int64_t p = 0; p < kc; ++p, dst += kMr)
    for (int64_t r = 0; r < kMr; ++r) dst[r] = r < mr ? a[r * rsa + p * csa] : 0.0f;
}

// c[0..mr)[0..nr) continued over kc packed rows; `first` starts from 0. The
// twelve accumulators are named variables: an array indexed by a row count
// would live on the stack.
void tile_6x16(const float* ap, const float* bp, int64_t kc, float* c, int64_t ldc, int64_t mr,
               int64_t nr, bool first) {
  // The two masks split nr over the halves of the tile: nr = 11 gives 8 and 3 lanes, nr = 5 gives
  // 5 and 0.
  const __m256i m0 = tail_mask(std::min<int64_t>(nr, 8));
  const __m256i m1 = tail_mask(std::max<int64_t>(nr - 8, 0));
  const bool full = nr == kNr;
  // Rows at or past mr are neither read here nor written by store, since they lie outside the
  // block.
  auto load = [&](int r, int half) {
    if (first || r >= mr) return _mm256_setzero_ps();
    float* p = c + r * ldc + 8 * half;
    return full ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, half ? m1 : m0);
  };
  auto store = [&](int r, int half, __m256 v) {
    if (r >= mr) return;
    float* p = c + r * ldc + 8 * half;
    if (full) {
      _mm256_storeu_ps(p, v);
    } else {
      _mm256_maskstore_ps(p, half ? m1 : m0, v);
    }
  };
  __m256 c00 = load(0, 0), c01 = load(0, 1), c10 = load(1, 0), c11 = load(1, 1);
  __m256 c20 = load(2, 0), c21 = load(2, 1), c30 = load(3, 0), c31 = load(3, 1);
  __m256 c40 = load(4, 0), c41 = load(4, 1), c50 = load(5, 0), c51 = load(5, 1);
  for (int64_t p = 0; p < kc; ++p, ap += kMr, bp += kNr) {
    // Aligned loads hold because the buffer is 64-byte aligned and bp moves by 16 floats, or 64
    // bytes.
    const __m256 b0 = _mm256_load_ps(bp), b1 = _mm256_load_ps(bp + 8);
    __m256 av = _mm256_broadcast_ss(ap);
    c00 = _mm256_fmadd_ps(av, b0, c00), c01 = _mm256_fmadd_ps(av, b1, c01);
    av = _mm256_broadcast_ss(ap + 1);
    c10 = _mm256_fmadd_ps(av, b0, c10), c11 = _mm256_fmadd_ps(av, b1, c11);
    av = _mm256_broadcast_ss(ap + 2);
    c20 = _mm256_fmadd_ps(av, b0, c20), c21 = _mm256_fmadd_ps(av, b1, c21);
    av = _mm256_broadcast_ss(ap + 3);
    c30 = _mm256_fmadd_ps(av, b0, c30), c31 = _mm256_fmadd_ps(av, b1, c31);
    av = _mm256_broadcast_ss(ap + 4);
    c40 = _mm256_fmadd_ps(av, b0, c40), c41 = _mm256_fmadd_ps(av, b1, c41);
    av = _mm256_broadcast_ss(ap + 5);
    c50 = _mm256_fmadd_ps(av, b0, c50), c51 = _mm256_fmadd_ps(av, b1, c51);
  }
  store(0, 0, c00), store(0, 1, c01), store(1, 0, c10), store(1, 1, c11);
  store(2, 0, c20), store(2, 1, c21), store(3, 0, c30), store(3, 1, c31);
  store(4, 0, c40), store(4, 1, c41), store(5, 0, c50), store(5, 1, c51);
}

// Each slab of B is packed once and reused by all row groups, while A is packed again for each
// group of six rows.
void nn_packed(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
               int64_t ldc, int64_t m, int64_t n, int64_t k) {
  struct Aligned {
    float* p = nullptr;
    ~Aligned() { std::free(p); }
  };
  // Each thread keeps its own pair of buffers across calls and frees them when it exits. They are
  // sized for the largest slab, so they never have to grow.
  thread_local Aligned bbuf, abuf;
  if (!bbuf.p) bbuf.p = static_cast<float*>(std::aligned_alloc(64, sizeof(float) * kKc * kNc));
  if (!abuf.p) abuf.p = static_cast<float*>(std::aligned_alloc(64, sizeof(float) * kKc * kMr));
  if (!bbuf.p || !abuf.p) return nn_small(a, rsa, csa, b, ldb, c, ldc, m, n, k);  // same bits
  for (int64_t j0 = 0; j0 < n; j0 += kNc) {
    const int64_t nc = std::min(kNc, n - j0);
    // Slabs along k must run in ascending order, because each continues the sums the previous one
    // left in C; only p0 = 0 starts afresh. With k = 600 they hold 256, 256 and 88 rows.
    for (int64_t p0 = 0; p0 < k; p0 += kKc) {
      const int64_t kc = std::min(kKc, k - p0);
      pack_b(b + p0 * ldb + j0, ldb, kc, nc, bbuf.p);
      for (int64_t i0 = 0; i0 < m; i0 += kMr) {
        const int64_t mr = std::min(kMr, m - i0);
        pack_a(a + i0 * rsa + p0 * csa, rsa, csa, mr, kc, abuf.p);
        // Panels are kc rows deep, not kKc, so the offset is jr · kc even in a short last slab.
        for (int64_t jr = 0; jr < nc; jr += kNr)
          tile_6x16(abuf.p, bbuf.p + jr * kc, kc, c + i0 * ldc + j0 + jr, ldc, mr,
                    std::min(kNr, nc - jr), p0 == 0);
      }
    }
  }
}

}  // namespace

void gemm_nt_avx2(const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                  int64_t m, int64_t n, int64_t k) {
  // Column tiles as wide as the registers allow for each row count.
  for_row_groups(m, [&](auto rows, int64_t i) {
    constexpr int kRows = decltype(rows)::value;
    // The width must be a compile-time constant because it is a template argument that sizes the
    // accumulator array. Accumulators number 12, 12, 8 and 8 for 4, 3, 2 and 1 rows.
    constexpr int kCols = kRows == 4 ? 3 : kRows == 3 ? 4 : kRows == 2 ? 4 : 8;
    nt_rows<kRows, kCols>(a + i * lda, lda, b, ldb, c + i * ldc, ldc, n, k);
  });
}

void gemm_nn_avx2(const float* a, int64_t rsa, int64_t csa, const float* b, int64_t ldb, float* c,
                  int64_t ldc, int64_t m, int64_t n, int64_t k) {
  // The two tests cannot both hold, as one needs m >= 24 and the other m < 24. A block of 64 x 64
  // with k = 8 meets neither and runs in small tiles.
  if (gemm_nn_packs(m, n, k)) return nn_packed(a, rsa, csa, b, ldb, c, ldc, m, n, k);
  if (gemm_nn_streams(m, n)) return nn_stream(a, rsa, csa, b, ldb, c, ldc, m, n, k);
  nn_small(a, rsa, csa, b, ldb, c, ldc, m, n, k);
}

}  // namespace tensor::kernels

// Plain definitions of the block formats: quantisers, dequantisers and dot
// products. SIMD versions elsewhere must agree with these.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/kernels/quant.h"
#include "tensor/quant.h"

namespace tensor::kernels {

namespace {

// Block scales and offsets are stored as 16-bit halves, so a value read back can differ slightly
// from the float that was written.
float h2f(uint16_t h) { return f16_to_f32(h); }
uint16_t f2h(float f) { return f32_to_f16(f); }

// Float-to-integer conversions that never overflow: NaN goes to `lo`.
int trunc_clamped(float v, int lo, int hi) {
  // Written as !(v > lo) because a NaN fails every ordered comparison and so returns here. Casting
  // a NaN or an out-of-range float to int is undefined in C++, so both limits are tested before
  // the cast.
  if (!(v > static_cast<float>(lo))) return lo;
  if (v >= static_cast<float>(hi)) return hi;
  return static_cast<int>(v);
}
// Round half away from zero (C roundf), clamped.
int round_away_clamped(float v, int lo, int hi) { return trunc_clamped(std::roundf(v), lo, hi); }
// Round half to even, clamped.
int round_even_clamped(float v, int lo, int hi) { return trunc_clamped(std::nearbyintf(v), lo, hi); }

// Largest magnitude over x[0..n), and the signed value that has it (first
// one wins ties).
float signed_extreme(const float* x, int n, float* amax_out) {
  // The strict < below keeps the first of equal magnitudes, so {-3, 3} gives -3, and it skips
  // NaNs. If nothing exceeds 0, both results stay 0, which callers check before dividing.
  float amax = 0, max = 0;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    if (amax < a) {
      amax = a;
      max = x[i];
    }
  }
  if (amax_out) *amax_out = amax;
  return max;
}

// Built from shifts, least significant byte first, so bit j belongs to the same value on any host
// byte order and p needs no alignment.
uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Inverse of load_u32. The Q5_0 and Q5_1 quantisers collect their fifth bits in one word and write
// it through here.
void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Packs eight 6-bit scales and mins into the 12-byte Q4_K / Q5_K layout.
void pack_k_scales(const uint8_t* sc, const uint8_t* m, uint8_t* s) {
  // Entries 0-3 sit whole in the low 6 bits of bytes 0-3 (scales) and 4-7 (mins). Entries 4-7 are
  // split: their top 2 bits fill the spare bits of those bytes and their low 4 bits go to bytes
  // 8-11. A scale sc[4] = 45 puts 2 in bits 6-7 of s[0] and 13 in the low nibble of s[8]. Inputs
  // must not exceed 63, or they spill into a neighbour's bits.
  for (int j = 0; j < 4; ++j) {
    s[j] = uint8_t(sc[j] | ((sc[j + 4] >> 4) << 6));
    s[j + 4] = uint8_t(m[j] | ((m[j + 4] >> 4) << 6));
    s[j + 8] = uint8_t((sc[j + 4] & 0x0F) | ((m[j + 4] & 0x0F) << 4));
  }
}

// Shared by Q4_K (levels = 15) and Q5_K (levels = 31): d, dmin, the scales,
// and the quant (0..levels) of each of the 256 values.
void quantize_k_superblock(const float* x, int levels, uint16_t* d_out, uint16_t* dmin_out,
                           uint8_t* scales12, uint8_t* q) {
  // Works in two passes: first the ideal step and offset of each group of 32, then the same
  // numbers as 6-bit multiples of a shared d and dmin. The values are quantised last, against what
  // was really stored.
  float scale[8], min[8];
  float max_scale = 0, max_min = 0;
  for (int j = 0; j < 8; ++j) {
    const float* xs = x + 32 * j;
    // lo starts at 0, not at xs[0], so min = -lo is never negative and fits an unsigned field. A
    // group of only positive values gets offset 0 and a range that reaches down to 0.
    float lo = 0, hi = xs[0];
    for (int i = 0; i < 32; ++i) {
      lo = std::min(lo, xs[i]);
      hi = std::max(hi, xs[i]);
    }
    scale[j] = (hi - lo) / static_cast<float>(levels);
    min[j] = -lo;
    max_scale = std::max(max_scale, scale[j]);
    max_min = std::max(max_min, min[j]);
  }
  // 63 is the largest 6-bit value, so the group with the widest step gets sc = 63 and the others a
  // proportional share. A group with a third of that step gets 21.
  const float d = max_scale / 63.f;
  const float dmin = max_min / 63.f;
  uint8_t sc[8], m[8];
  for (int j = 0; j < 8; ++j) {
    // d is 0 when every group is constant zero. The test avoids 0 / 0.
    sc[j] = uint8_t(d > 0 ? round_even_clamped(scale[j] / d, 0, 63) : 0);
    m[j] = uint8_t(dmin > 0 ? round_even_clamped(min[j] / dmin, 0, 63) : 0);
  }
  *d_out = f2h(d);
  *dmin_out = f2h(dmin);
  pack_k_scales(sc, m, scales12);
  // Reads the halves back so that the quants are fitted to the step and offset a decoder will
  // compute, which absorbs the rounding of d, dmin, sc and m.
  const float ds = h2f(*d_out), dms = h2f(*dmin_out);
  for (int j = 0; j < 8; ++j) {
    const float step = ds * sc[j];
    const float offset = dms * m[j];
    for (int i = 0; i < 32; ++i) {
      // step is 0 when a narrow group's scale rounded down to 0. Its values then get quant 0 and
      // decode to -offset. Otherwise, with step 0.2 and offset 1, x = 0 gives 5, which decodes as
      // 5 * 0.2 - 1 = 0.
      q[32 * j + i] = uint8_t(step != 0 ? round_even_clamped((x[32 * j + i] + offset) / step, 0, levels) : 0);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- dequantise

void dequantize_q4_0(const void* src, float* y, int64_t n) {
  // n is counted in values and is expected to be a multiple of the block size. The division drops
  // a partial last block, here and in the other functions.
  const auto* b = static_cast<const BlockQ4_0*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d);
    for (int j = 0; j < 16; ++j) {
      // Low nibbles hold the first 16 values of the block and high nibbles the last 16. With d =
      // 0.5, the byte 0xF0 gives y[j] = -4 and y[j + 16] = 3.5.
      y[j] = static_cast<float>((b->qs[j] & 0x0F) - 8) * d;
      y[j + 16] = static_cast<float>((b->qs[j] >> 4) - 8) * d;
    }
  }
}

// The quants are unsigned steps above the block minimum m, so quant 0 decodes to m itself and no
// centre is subtracted.
void dequantize_q4_1(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ4_1*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d), m = h2f(b->m);
    for (int j = 0; j < 16; ++j) {
      y[j] = static_cast<float>(b->qs[j] & 0x0F) * d + m;
      y[j + 16] = static_cast<float>(b->qs[j] >> 4) * d + m;
    }
  }
}

// Q4_0's nibble order plus a fifth bit per value, kept apart in qh. Bit i of that word is the top
// bit of value i.
void dequantize_q5_0(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ5_0*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d);
    const uint32_t h = load_u32(b->qh);
    for (int j = 0; j < 16; ++j) {
      // The cast and the shift bind tighter than |, so the extra bit lands at weight 16. Nibble 5
      // with its bit set gives 21, which decodes to 5 * d.
      const int lo = (b->qs[j] & 0x0F) | int((h >> j) & 1) << 4;
      const int hi = (b->qs[j] >> 4) | int((h >> (j + 16)) & 1) << 4;
      y[j] = static_cast<float>(lo - 16) * d;
      y[j + 16] = static_cast<float>(hi - 16) * d;
    }
  }
}

// Same bit layout as Q5_0, but the quants 0..31 count up from the minimum m, as in Q4_1.
void dequantize_q5_1(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ5_1*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d), m = h2f(b->m);
    const uint32_t h = load_u32(b->qh);
    for (int j = 0; j < 16; ++j) {
      const int lo = (b->qs[j] & 0x0F) | int((h >> j) & 1) << 4;
      const int hi = (b->qs[j] >> 4) | int((h >> (j + 16)) & 1) << 4;
      y[j] = static_cast<float>(lo) * d + m;
      y[j + 16] = static_cast<float>(hi) * d + m;
    }
  }
}

// One signed byte per value in plain order, so decoding is a single multiplication.
void dequantize_q8_0(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ8_0*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d);
    for (int j = 0; j < kQK; ++j) y[j] = static_cast<float>(b->qs[j]) * d;
  }
}

// The stored sum s is not needed to decode. It only serves the dot products with formats that have
// an offset.
void dequantize_q8_1(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ8_1*>(src);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, y += kQK) {
    const float d = h2f(b->d);
    for (int j = 0; j < kQK; ++j) y[j] = static_cast<float>(b->qs[j]) * d;
  }
}

// A super-block is four chunks of 64 values in 32 bytes each. Low nibbles carry the even group 2c
// and high nibbles the odd group 2c + 1, each with its own scale and min.
void dequantize_q4_k(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ4_K*>(src);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, y += kQKK) {
    const float d = h2f(b->d), dmin = h2f(b->dmin);
    uint8_t sc[8], m[8];
    unpack_k_scales(b->scales, sc, m);
    for (int c = 0; c < 4; ++c) {
      const uint8_t* q = b->qs + 32 * c;
      const float d1 = d * sc[2 * c], m1 = dmin * m[2 * c];
      const float d2 = d * sc[2 * c + 1], m2 = dmin * m[2 * c + 1];
      for (int l = 0; l < 32; ++l) {
        // The min is subtracted because the quantiser stored it negated, as a magnitude.
        y[64 * c + l] = d1 * static_cast<float>(q[l] & 0x0F) - m1;
        y[64 * c + 32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
      }
    }
  }
}

// Laid out like Q4_K, with the fifth bits in qh. Each of its 32 bytes serves position l of all
// eight groups, one bit per group.
void dequantize_q5_k(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ5_K*>(src);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, y += kQKK) {
    const float d = h2f(b->d), dmin = h2f(b->dmin);
    uint8_t sc[8], m[8];
    unpack_k_scales(b->scales, sc, m);
    for (int c = 0; c < 4; ++c) {
      const uint8_t* ql = b->qs + 32 * c;
      const float d1 = d * sc[2 * c], m1 = dmin * m[2 * c];
      const float d2 = d * sc[2 * c + 1], m2 = dmin * m[2 * c + 1];
      for (int l = 0; l < 32; ++l) {
        // Chunk c owns bits 2c and 2c + 1 of qh[l]. For c = 3 these are bits 6 and 7, the top bits
        // of values 192 + l and 224 + l.
        const int lo = (ql[l] & 0x0F) + ((b->qh[l] >> (2 * c)) & 1) * 16;
        const int hi = (ql[l] >> 4) + ((b->qh[l] >> (2 * c + 1)) & 1) * 16;
        y[64 * c + l] = d1 * static_cast<float>(lo) - m1;
        y[64 * c + 32 + l] = d2 * static_cast<float>(hi) - m2;
      }
    }
  }
}

namespace {
// The stored 6-bit quant (0..63) of value i of a Q6_K super-block.
int q6_quant(const BlockQ6_K* b, int i) {
  // Each half of 128 values is four runs of 32. Runs 0 and 1 use the low nibbles of the two ql
  // halves, and runs 2 and 3 the high nibbles of the same bytes. For i = 200: h = 1, r = 72, part
  // = 2, l = 8, so the value is the high nibble of b->ql[72] plus bits 4-5 of b->qh[40].
  const int h = i / 128, r = i % 128, l = r % 32, part = r / 32;
  const uint8_t* ql = b->ql + 64 * h;
  const uint8_t* qh = b->qh + 32 * h;
  const uint8_t low = (part & 1) ? ql[l + 32] : ql[l];
  const int nib = (part >= 2) ? (low >> 4) : (low & 0x0F);
  return nib | (((qh[l] >> (2 * part)) & 3) << 4);
}
}  // namespace

// Each group of 16 has a signed scale and no offset. Subtracting 32 recentres the stored 0..63 to
// -32..31.
void dequantize_q6_k(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ6_K*>(src);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, y += kQKK) {
    const float d = h2f(b->d);
    for (int i = 0; i < kQKK; ++i)
      y[i] = d * static_cast<float>(b->scales[i / 16]) * static_cast<float>(q6_quant(b, i) - 32);
  }
}

// d is a full 32-bit float here, copied byte for byte, so it does not go through h2f.
void dequantize_q8_k(const void* src, float* y, int64_t n) {
  const auto* b = static_cast<const BlockQ8_K*>(src);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, y += kQKK) {
    float d;
    std::memcpy(&d, &b->d, sizeof d);
    for (int i = 0; i < kQKK; ++i) y[i] = d * static_cast<float>(b->qs[i]);
  }
}

// ------------------------------------------------------------------ quantise

void quantize_q4_0(const float* x, void* dst, int64_t n) {
  // The signed extreme, not the magnitude, sets the scale, so d may be negative. That puts the
  // extreme on -8, the end of the range -8..7 that has one more step.
  auto* b = static_cast<BlockQ4_0*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    const float max = signed_extreme(x, kQK, nullptr);
    const float d = max / -8.f;
    // An all-zero block has d = 0. With id = 0 every value then gets quant 8, which decodes to 0.
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = f2h(d);
    for (int j = 0; j < 16; ++j) {
      // 8.5 is the centre 8 plus 0.5 for rounding by truncation. If the extreme is 4, d = -0.5 and
      // id = -2: x = 4 gives 0.5, so quant 0, which decodes to 4. x = -4 gives 16.5, is clamped to
      // 15 and decodes to -3.5.
      const int lo = trunc_clamped(x[j] * id + 8.5f, 0, 15);
      const int hi = trunc_clamped(x[j + 16] * id + 8.5f, 0, 15);
      b->qs[j] = uint8_t(lo | hi << 4);
    }
  }
}

// Spreads the 16 quants evenly from the block's minimum to its maximum, which suits blocks that
// are not centred on zero.
void quantize_q4_1(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ4_1*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    float min = x[0], max = x[0];
    for (int j = 1; j < kQK; ++j) {
      min = std::min(min, x[j]);
      max = std::max(max, x[j]);
    }
    const float d = (max - min) / 15.f;
    // In a constant block max equals min and d is 0. All quants become 0 and decode to m.
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = f2h(d);
    b->m = f2h(min);
    for (int j = 0; j < 16; ++j) {
      // For min = -1 and max = 2, d is 0.2 and id is 5. x = 0 gives 5.5, so quant 5, which decodes
      // to 5 * 0.2 - 1 = 0.
      const int lo = trunc_clamped((x[j] - min) * id + 0.5f, 0, 15);
      const int hi = trunc_clamped((x[j + 16] - min) * id + 0.5f, 0, 15);
      b->qs[j] = uint8_t(lo | hi << 4);
    }
  }
}

// Q4_0's method with 32 levels: the signed extreme lands on -16, which is quant 0.
void quantize_q5_0(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ5_0*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    const float max = signed_extreme(x, kQK, nullptr);
    const float d = max / -16.f;
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = f2h(d);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int lo = trunc_clamped(x[j] * id + 16.5f, 0, 31);
      const int hi = trunc_clamped(x[j + 16] * id + 16.5f, 0, 31);
      b->qs[j] = uint8_t((lo & 0x0F) | (hi & 0x0F) << 4);
      // lo and hi are at most 31, so the shift leaves a single bit and cannot touch another
      // value's place in qh. Quant 21 at j = 3 leaves nibble 5 in qs[3] and sets bit 3.
      qh |= uint32_t(lo >> 4) << j;
      qh |= uint32_t(hi >> 4) << (j + 16);
    }
    store_u32(b->qh, qh);
  }
}

// Takes the step from the block's range as Q4_1 does, over 31 intervals, and splits each quant
// between qs and qh as Q5_0 does.
void quantize_q5_1(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ5_1*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    float min = x[0], max = x[0];
    for (int j = 1; j < kQK; ++j) {
      min = std::min(min, x[j]);
      max = std::max(max, x[j]);
    }
    const float d = (max - min) / 31.f;
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = f2h(d);
    b->m = f2h(min);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
      const int lo = trunc_clamped((x[j] - min) * id + 0.5f, 0, 31);
      const int hi = trunc_clamped((x[j + 16] - min) * id + 0.5f, 0, 31);
      b->qs[j] = uint8_t((lo & 0x0F) | (hi & 0x0F) << 4);
      qh |= uint32_t(lo >> 4) << j;
      qh |= uint32_t(hi >> 4) << (j + 16);
    }
    store_u32(b->qh, qh);
  }
}

// Also the activation quantiser for id 8 in the table below. The scale comes from the magnitude
// alone, so d is never negative and the quants stay within -127..127.
void quantize_q8_0(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ8_0*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    float amax = 0;
    for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127.f;
    const float id = d != 0 ? 1.f / d : 0.f;
    b->d = f2h(d);
    // Uses the unrounded id, not the half that was stored. With amax = 2.54, d is 0.02 and x = 1
    // becomes 50.
    for (int j = 0; j < kQK; ++j) b->qs[j] = int8_t(round_away_clamped(x[j] * id, -127, 127));
  }
}

// Q8_0's quantisation plus the block sum, which lets a dot product handle the other operand's
// offset without visiting the quants again.
void quantize_q8_1(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ8_1*>(dst);
  for (int64_t k = 0; k < n / kQK; ++k, ++b, x += kQK) {
    float amax = 0;
    for (int j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127.f;
    const float id = d != 0 ? 1.f / d : 0.f;
    int sum = 0;
    for (int j = 0; j < kQK; ++j) {
      b->qs[j] = int8_t(round_away_clamped(x[j] * id, -127, 127));
      sum += b->qs[j];
    }
    b->d = f2h(d);
    // Computed from the quants after rounding and clamping, so it matches the values the dot
    // product sees, not the sum of the original x. It uses d before its conversion to half.
    b->s = f2h(d * static_cast<float>(sum));
  }
}

// The shared helper returns one quant per byte in q. This function only interleaves them, two
// groups of 32 to each run of 32 bytes.
void quantize_q4_k(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ4_K*>(dst);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, x += kQKK) {
    uint8_t q[kQKK];
    quantize_k_superblock(x, 15, &b->d, &b->dmin, b->scales, q);
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 32; ++l)
        b->qs[32 * c + l] = uint8_t(q[64 * c + l] | q[64 * c + 32 + l] << 4);
  }
}

// Same helper as Q4_K with 31 levels. The low nibbles go to qs and the fifth bits to qh.
void quantize_q5_k(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ5_K*>(dst);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, x += kQKK) {
    uint8_t q[kQKK];
    quantize_k_superblock(x, 31, &b->d, &b->dmin, b->scales, q);
    // The loop below ORs bits into qh over four passes, so old contents of dst would otherwise
    // leak into the quants.
    std::memset(b->qh, 0, sizeof b->qh);
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 32; ++l) {
        const uint8_t lo = q[64 * c + l], hi = q[64 * c + 32 + l];
        b->qs[32 * c + l] = uint8_t((lo & 0x0F) | (hi & 0x0F) << 4);
        b->qh[l] |= uint8_t(((lo >> 4) << (2 * c)) | ((hi >> 4) << (2 * c + 1)));
      }
    }
  }
}

// Finds a signed scale for each group of 16, stores them as 8-bit multiples of one d, then
// quantises against the stored scales and packs the 6-bit results.
void quantize_q6_k(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ6_K*>(dst);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, x += kQKK) {
    std::memset(b, 0, sizeof *b);
    float scale[16];
    float big = 0, big_abs = 0;
    for (int i = 0; i < 16; ++i) {
      // Dividing the signed extreme by -32 puts it on the longer end of -32..31. An extreme of 64
      // gives scale -2, and 64 / -2 = -32.
      scale[i] = signed_extreme(x + 16 * i, 16, nullptr) / -32.f;
      if (big_abs < std::fabs(scale[i])) {
        big_abs = std::fabs(scale[i]);
        big = scale[i];
      }
    }
    // The memset above has already cleared d and scales, so the block decodes to zeros. The loop
    // header still advances b and x.
    if (big_abs == 0) continue;  // all zero: zero block
    // Maps the scale of largest magnitude to -128, the end of the int8 range with one more step.
    // The sign of d follows from that scale.
    const float d = big / -128.f;
    b->d = f2h(d);
    const float ds = h2f(b->d);
    uint8_t q[kQKK];
    for (int i = 0; i < 16; ++i) {
      b->scales[i] = int8_t(round_even_clamped(scale[i] / d, -128, 127));
      // Built from the half-precision d and the rounded 8-bit scale, as the decoder does. It is 0
      // if a group's scale rounded to 0, and its values are then stored as 32, which means zero.
      const float step = ds * b->scales[i];
      for (int l = 0; l < 16; ++l) {
        const int v = step != 0 ? round_even_clamped(x[16 * i + l] / step, -32, 31) : 0;
        q[16 * i + l] = uint8_t(v + 32);
      }
    }
    for (int h = 0; h < 2; ++h) {
      uint8_t* ql = b->ql + 64 * h;
      uint8_t* qh = b->qh + 32 * h;
      const uint8_t* qq = q + 128 * h;
      for (int l = 0; l < 32; ++l) {
        // Four values 32 apart share position l: their low nibbles fill two ql bytes and their top
        // two bits one qh byte. This order must match q6_quant.
        const uint8_t q1 = qq[l], q2 = qq[l + 32], q3 = qq[l + 64], q4 = qq[l + 96];
        ql[l] = uint8_t((q1 & 0x0F) | (q3 & 0x0F) << 4);
        ql[l + 32] = uint8_t((q2 & 0x0F) | (q4 & 0x0F) << 4);
        qh[l] = uint8_t((q1 >> 4) | (q2 >> 4) << 2 | (q3 >> 4) << 4 | (q4 >> 4) << 6);
      }
    }
  }
}

// The activation side of the Q4_K, Q5_K and Q6_K products. It stores the sum of each 16 quants so
// that offsets can be applied per group.
void quantize_q8_k(const float* x, void* dst, int64_t n) {
  auto* b = static_cast<BlockQ8_K*>(dst);
  for (int64_t k = 0; k < n / kQKK; ++k, ++b, x += kQKK) {
    float amax;
    const float max = signed_extreme(x, kQKK, &amax);
    float d = 0;
    if (amax == 0) {
      std::memset(b->qs, 0, sizeof b->qs);
    } else {
      // The signed extreme maps to -127. With max = 2.54, iscale is -50 and d becomes -0.02.
      const float iscale = -127.f / max;
      for (int i = 0; i < kQKK; ++i) b->qs[i] = int8_t(round_even_clamped(iscale * x[i], -128, 127));
      d = 1.f / iscale;
    }
    std::memcpy(&b->d, &d, sizeof d);
    // Sixteen int8 values sum to between -2048 and 2032, so int16_t is enough. This also runs for
    // an all-zero block, whose sums must be written as 0.
    for (int g = 0; g < 16; ++g) {
      int s = 0;
      for (int i = 0; i < 16; ++i) s += b->qs[16 * g + i];
      b->bsums[g] = int16_t(s);
    }
  }
}

// ---------------------------------------------------------------------- dot

float vec_dot_q8_0_q8_0_ref(int64_t n, const void* w, const void* a) {
  // w and a must cover the same n values. Each block's products are summed exactly in integers,
  // and floats enter only once per block.
  const auto* x = static_cast<const BlockQ8_0*>(w);
  const auto* y = static_cast<const BlockQ8_0*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    int isum = 0;
    for (int j = 0; j < kQK; ++j) isum += x[k].qs[j] * y[k].qs[j];
    // The two scales are multiplied together first, as the AVX-512 kernel does. Another order
    // could round differently.
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d));
  }
  return sum;
}

// Neither operand has an offset here, so the sums s are left unused and the arithmetic is that of
// Q8_0.
float vec_dot_q8_1_q8_1_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ8_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    int isum = 0;
    for (int j = 0; j < kQK; ++j) isum += x[k].qs[j] * y[k].qs[j];
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d));
  }
  return sum;
}

// The nibbles are recentred by 8 before multiplying. The low one pairs with activation j and the
// high one with j + 16.
float vec_dot_q4_0_q8_0_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_0*>(w);
  const auto* y = static_cast<const BlockQ8_0*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    int isum = 0;
    for (int j = 0; j < 16; ++j) {
      isum += ((x[k].qs[j] & 0x0F) - 8) * y[k].qs[j];
      isum += ((x[k].qs[j] >> 4) - 8) * y[k].qs[j + 16];
    }
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d));
  }
  return sum;
}

// A weight is q * dx + m, so the block's product splits into dx * dy * Σ q·p plus m * (dy * Σ p).
// The second bracket is the activation's stored s.
float vec_dot_q4_1_q8_1_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    int isum = 0;
    for (int j = 0; j < 16; ++j) {
      isum += (x[k].qs[j] & 0x0F) * y[k].qs[j];
      isum += (x[k].qs[j] >> 4) * y[k].qs[j + 16];
    }
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d)) + h2f(x[k].m) * h2f(y[k].s);
  }
  return sum;
}

// Rebuilds the 5-bit quants as dequantize_q5_0 does and subtracts 16 in integers, so no correction
// term is needed.
float vec_dot_q5_0_q8_0_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_0*>(w);
  const auto* y = static_cast<const BlockQ8_0*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    const uint32_t h = load_u32(x[k].qh);
    int isum = 0;
    for (int j = 0; j < 16; ++j) {
      const int lo = (x[k].qs[j] & 0x0F) | int((h >> j) & 1) << 4;
      const int hi = (x[k].qs[j] >> 4) | int((h >> (j + 16)) & 1) << 4;
      isum += (lo - 16) * y[k].qs[j] + (hi - 16) * y[k].qs[j + 16];
    }
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d));
  }
  return sum;
}

// The 5-bit form of the Q4_1 product: the quants stay unsigned and the offset enters through s.
float vec_dot_q5_1_q8_1_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_1*>(w);
  const auto* y = static_cast<const BlockQ8_1*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQK; ++k) {
    const uint32_t h = load_u32(x[k].qh);
    int isum = 0;
    for (int j = 0; j < 16; ++j) {
      const int lo = (x[k].qs[j] & 0x0F) | int((h >> j) & 1) << 4;
      const int hi = (x[k].qs[j] >> 4) | int((h >> (j + 16)) & 1) << 4;
      isum += lo * y[k].qs[j] + hi * y[k].qs[j + 16];
    }
    sum += static_cast<float>(isum) * (h2f(x[k].d) * h2f(y[k].d)) + h2f(x[k].m) * h2f(y[k].s);
  }
  return sum;
}

// Since a weight is d * sc * q - dmin * m, the block needs two integer sums: quants weighted by
// their group's scale, and activation sums weighted by its min.
float vec_dot_q4_k_q8_k_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ4_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    uint8_t sc[8], m[8];
    unpack_k_scales(x[k].scales, sc, m);
    int isum = 0, msum = 0;
    for (int c = 0; c < 4; ++c) {
      int s1 = 0, s2 = 0;
      for (int l = 0; l < 32; ++l) {
        s1 += (x[k].qs[32 * c + l] & 0x0F) * y[k].qs[64 * c + l];
        s2 += (x[k].qs[32 * c + l] >> 4) * y[k].qs[64 * c + 32 + l];
      }
      isum += sc[2 * c] * s1 + sc[2 * c + 1] * s2;
    }
    // A weight group spans 32 values and a bsums entry 16, so group j takes entries 2j and 2j + 1.
    for (int j = 0; j < 8; ++j) msum += m[j] * (y[k].bsums[2 * j] + y[k].bsums[2 * j + 1]);
    float da;
    std::memcpy(&da, &y[k].d, sizeof da);
    sum += da * h2f(x[k].d) * static_cast<float>(isum) - da * h2f(x[k].dmin) * static_cast<float>(msum);
  }
  return sum;
}

// Like the Q4_K product, with the fifth bit added from qh. Even the largest case, 8 * 63 * 32 * 31
// * 128, or about 64 million, fits in an int.
float vec_dot_q5_k_q8_k_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ5_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    uint8_t sc[8], m[8];
    unpack_k_scales(x[k].scales, sc, m);
    int isum = 0, msum = 0;
    for (int c = 0; c < 4; ++c) {
      int s1 = 0, s2 = 0;
      for (int l = 0; l < 32; ++l) {
        const int lo = (x[k].qs[32 * c + l] & 0x0F) + ((x[k].qh[l] >> (2 * c)) & 1) * 16;
        const int hi = (x[k].qs[32 * c + l] >> 4) + ((x[k].qh[l] >> (2 * c + 1)) & 1) * 16;
        s1 += lo * y[k].qs[64 * c + l];
        s2 += hi * y[k].qs[64 * c + 32 + l];
      }
      isum += sc[2 * c] * s1 + sc[2 * c + 1] * s2;
    }
    for (int j = 0; j < 8; ++j) msum += m[j] * (y[k].bsums[2 * j] + y[k].bsums[2 * j + 1]);
    float da;
    std::memcpy(&da, &y[k].d, sizeof da);
    sum += da * h2f(x[k].d) * static_cast<float>(isum) - da * h2f(x[k].dmin) * static_cast<float>(msum);
  }
  return sum;
}

// With no offset in Q6_K, bsums goes unused. Each group of 16 is summed first and then weighted by
// its signed scale, which keeps everything in integers until the end of the block.
float vec_dot_q6_k_q8_k_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ6_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    int isum = 0;
    for (int i = 0; i < 16; ++i) {
      int s = 0;
      for (int l = 0; l < 16; ++l) s += (q6_quant(&x[k], 16 * i + l) - 32) * y[k].qs[16 * i + l];
      isum += x[k].scales[i] * s;
    }
    float da;
    std::memcpy(&da, &y[k].d, sizeof da);
    sum += da * h2f(x[k].d) * static_cast<float>(isum);
  }
  return sum;
}

// Both scales are 32-bit floats and are copied out directly. isum is at most 256 * 128 * 128,
// about 4.2 million.
float vec_dot_q8_k_q8_k_ref(int64_t n, const void* w, const void* a) {
  const auto* x = static_cast<const BlockQ8_K*>(w);
  const auto* y = static_cast<const BlockQ8_K*>(a);
  float sum = 0;
  for (int64_t k = 0; k < n / kQKK; ++k) {
    int isum = 0;
    for (int i = 0; i < kQKK; ++i) isum += x[k].qs[i] * y[k].qs[i];
    float dw, da;
    std::memcpy(&dw, &x[k].d, sizeof dw);
    std::memcpy(&da, &y[k].d, sizeof da);
    sum += dw * da * static_cast<float>(isum);
  }
  return sum;
}

// --------------------------------------------------------------------- table

namespace {
// Each product is listed under the id of its weight format. Entries not set here keep
// KernelTable's defaults.
constexpr KernelTable make_reference_table() {
  KernelTable t;
  auto set = [&](int id, VecDotFn v, MatDotFn m) { t.dot[id] = {v, m}; };
  set(2, vec_dot_q4_0_q8_0_ref, mat_dot_by_rows<vec_dot_q4_0_q8_0_ref>);
  set(3, vec_dot_q4_1_q8_1_ref, mat_dot_by_rows<vec_dot_q4_1_q8_1_ref>);
  set(6, vec_dot_q5_0_q8_0_ref, mat_dot_by_rows<vec_dot_q5_0_q8_0_ref>);
  set(7, vec_dot_q5_1_q8_1_ref, mat_dot_by_rows<vec_dot_q5_1_q8_1_ref>);
  set(8, vec_dot_q8_0_q8_0_ref, mat_dot_by_rows<vec_dot_q8_0_q8_0_ref>);
  set(9, vec_dot_q8_1_q8_1_ref, mat_dot_by_rows<vec_dot_q8_1_q8_1_ref>);
  set(12, vec_dot_q4_k_q8_k_ref, mat_dot_by_rows<vec_dot_q4_k_q8_k_ref>);
  set(13, vec_dot_q5_k_q8_k_ref, mat_dot_by_rows<vec_dot_q5_k_q8_k_ref>);
  set(14, vec_dot_q6_k_q8_k_ref, mat_dot_by_rows<vec_dot_q6_k_q8_k_ref>);
  set(15, vec_dot_q8_k_q8_k_ref, mat_dot_by_rows<vec_dot_q8_k_q8_k_ref>);
  // Indexed by activation format. These three are the right-hand operands of the products above:
  // Q8_0 for ids 2, 6 and 8, Q8_1 for 3, 7 and 9, and Q8_K for 12 to 15. A product fed the wrong
  // block type would misread its memory.
  t.quantize_act[8] = quantize_q8_0;
  t.quantize_act[9] = quantize_q8_1;
  t.quantize_act[15] = quantize_q8_k;
  return t;
}
// constinit makes the compiler reject the table unless it is built at compile time, so it can be
// used during the start-up of other static objects.
constinit const KernelTable kReference = make_reference_table();
}  // namespace

// Returns a reference to the one constant table, which lives as long as the program.
const KernelTable& reference_kernels() { return kReference; }

}  // namespace tensor::kernels

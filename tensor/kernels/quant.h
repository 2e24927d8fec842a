// Private to the tensor library: block layouts and the per-level kernel
// tables of the block formats.
//
// quant_ref.cpp holds the plain definitions. quant_avx2.cpp and
// quant_avx512vnni.cpp hold SIMD versions with the same signatures; a format
// without a SIMD version of its own points at the reference one.
#pragma once

#include <cstdint>

#include "tensor/cpu.h"

namespace tensor::kernels {

#pragma pack(push, 1)
struct BlockQ4_0 {
  uint16_t d;  // f16, signed
  uint8_t qs[16];
};
struct BlockQ4_1 {
  uint16_t d, m;  // f16
  uint8_t qs[16];
};
struct BlockQ5_0 {
  uint16_t d;
  uint8_t qh[4];  // bit j: fifth bit of element j (u32 little-endian)
  uint8_t qs[16];
};
struct BlockQ5_1 {
  uint16_t d, m;
  uint8_t qh[4];
  uint8_t qs[16];
};
struct BlockQ8_0 {
  uint16_t d;
  int8_t qs[32];
};
struct BlockQ8_1 {
  uint16_t d, s;  // s = f16(d * sum(qs))
  int8_t qs[32];
};
struct BlockQ4_K {
  uint16_t d, dmin;
  uint8_t scales[12];  // eight 6-bit scales and eight 6-bit mins
  uint8_t qs[128];
};
struct BlockQ5_K {
  uint16_t d, dmin;
  uint8_t scales[12];
  uint8_t qh[32];
  uint8_t qs[128];
};
struct BlockQ6_K {
  uint8_t ql[128];
  uint8_t qh[64];
  int8_t scales[16];
  uint16_t d;
};
struct BlockQ8_K {
  float d;
  int8_t qs[256];
  int16_t bsums[16];  // sums of qs over groups of 16
};
#pragma pack(pop)

static_assert(sizeof(BlockQ4_0) == 18);
static_assert(sizeof(BlockQ4_1) == 20);
static_assert(sizeof(BlockQ5_0) == 22);
static_assert(sizeof(BlockQ5_1) == 24);
static_assert(sizeof(BlockQ8_0) == 34);
static_assert(sizeof(BlockQ8_1) == 36);
static_assert(sizeof(BlockQ4_K) == 144);
static_assert(sizeof(BlockQ5_K) == 176);
static_assert(sizeof(BlockQ6_K) == 210);
static_assert(sizeof(BlockQ8_K) == 292);

inline constexpr int kQK = 32;    // values per legacy block
inline constexpr int kQKK = 256;  // values per K super-block

// `n` is always a whole number of blocks.
using ToFloatFn = void (*)(const void* src, float* dst, int64_t n);
using FromFloatFn = void (*)(const float* src, void* dst, int64_t n);
// Dot product of n values: a row of weights with a row of activations in the
// weight format's companion type.
using VecDotFn = float (*)(int64_t n, const void* w, const void* a);
// y[i * y_stride + j] = dot(weight row j, activation row i) for j < nw, i < na.
// Every output is computed exactly as the level's vec_dot computes it, so the
// way a caller tiles rows never changes a result.
using MatDotFn = void (*)(int64_t n, const void* w, int64_t w_row_bytes, int64_t nw,
                          const void* a, int64_t a_row_bytes, int64_t na, float* y,
                          int64_t y_stride);

struct DotKernels {
  VecDotFn vec_dot = nullptr;
  MatDotFn mat_dot = nullptr;
};

// Indexed by the numeric type id; ids above 31 have no kernels.
inline constexpr int kTypeSlots = 32;

struct KernelTable {
  DotKernels dot[kTypeSlots] = {};
  // Quantisers for the activation types (Q8_0, Q8_1, Q8_K), byte-for-byte
  // equal to the reference quantisers.
  FromFloatFn quantize_act[kTypeSlots] = {};
};

// The tables of each level. The AVX-512 table needs AVX-512 VNNI as well as
// the features of KernelLevel::kAvx512.
const KernelTable& reference_kernels();
const KernelTable& avx2_kernels();
const KernelTable& avx512vnni_kernels();
// The table for a level (clamped to what the CPU supports); quant.cpp.
const KernelTable& kernels_for(KernelLevel level);

// A MatDotFn made of vec_dot calls, for formats without a tiled kernel.
template <VecDotFn F>
void mat_dot_by_rows(int64_t n, const void* w, int64_t w_row_bytes, int64_t nw, const void* a,
                     int64_t a_row_bytes, int64_t na, float* y, int64_t y_stride) {
  const auto* wb = static_cast<const uint8_t*>(w);
  const auto* ab = static_cast<const uint8_t*>(a);
  for (int64_t j = 0; j < nw; ++j)
    for (int64_t i = 0; i < na; ++i)
      y[i * y_stride + j] = F(n, wb + j * w_row_bytes, ab + i * a_row_bytes);
}

// ---- reference definitions (quant_ref.cpp) ----

void dequantize_q4_0(const void* src, float* dst, int64_t n);
void dequantize_q4_1(const void* src, float* dst, int64_t n);
void dequantize_q5_0(const void* src, float* dst, int64_t n);
void dequantize_q5_1(const void* src, float* dst, int64_t n);
void dequantize_q8_0(const void* src, float* dst, int64_t n);
void dequantize_q8_1(const void* src, float* dst, int64_t n);
void dequantize_q4_k(const void* src, float* dst, int64_t n);
void dequantize_q5_k(const void* src, float* dst, int64_t n);
void dequantize_q6_k(const void* src, float* dst, int64_t n);
void dequantize_q8_k(const void* src, float* dst, int64_t n);

void quantize_q4_0(const float* src, void* dst, int64_t n);
void quantize_q4_1(const float* src, void* dst, int64_t n);
void quantize_q5_0(const float* src, void* dst, int64_t n);
void quantize_q5_1(const float* src, void* dst, int64_t n);
void quantize_q8_0(const float* src, void* dst, int64_t n);
void quantize_q8_1(const float* src, void* dst, int64_t n);
void quantize_q4_k(const float* src, void* dst, int64_t n);
void quantize_q5_k(const float* src, void* dst, int64_t n);
void quantize_q6_k(const float* src, void* dst, int64_t n);
void quantize_q8_k(const float* src, void* dst, int64_t n);

float vec_dot_q4_0_q8_0_ref(int64_t n, const void* w, const void* a);
float vec_dot_q4_1_q8_1_ref(int64_t n, const void* w, const void* a);
float vec_dot_q5_0_q8_0_ref(int64_t n, const void* w, const void* a);
float vec_dot_q5_1_q8_1_ref(int64_t n, const void* w, const void* a);
float vec_dot_q8_0_q8_0_ref(int64_t n, const void* w, const void* a);
float vec_dot_q8_1_q8_1_ref(int64_t n, const void* w, const void* a);
float vec_dot_q4_k_q8_k_ref(int64_t n, const void* w, const void* a);
float vec_dot_q5_k_q8_k_ref(int64_t n, const void* w, const void* a);
float vec_dot_q6_k_q8_k_ref(int64_t n, const void* w, const void* a);
float vec_dot_q8_k_q8_k_ref(int64_t n, const void* w, const void* a);

// The eight 6-bit scales and mins of a Q4_K / Q5_K super-block.
inline void unpack_k_scales(const uint8_t* s, uint8_t* sc, uint8_t* m) {
  for (int j = 0; j < 4; ++j) {
    sc[j] = s[j] & 63;
    m[j] = s[j + 4] & 63;
  }
  for (int j = 4; j < 8; ++j) {
    sc[j] = (s[j + 4] & 0x0F) | ((s[j - 4] >> 6) << 4);
    m[j] = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
  }
}

}  // namespace tensor::kernels

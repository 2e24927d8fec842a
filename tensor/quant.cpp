/*
 * Answers size, decode, quantise and dot-kernel requests for a tensor element type, mostly by
 * looking the type up in one constant table. Both to_f32 and quantize run storage_bytes before
 * touching data, so the row functions they reach through the table get a known type and a whole
 * number of blocks. Scalar rows use the bit-level casts defined first; block formats go to the
 * functions in kernels. Dot kernels are chosen separately, by type and by what the CPU supports.
 */
#include "tensor/quant.h"

#include <bit>
#include <cstring>
#include <string>

#include "tensor/kernels/quant.h"
#include "tensor/tensor.h"

namespace tensor {

// ------------------------------------------------------------ scalar casts

float f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  const uint32_t mant = h & 0x3FF;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24, exact in f32.
    const float v = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -v : v;
  }
  uint32_t bits;
  if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);  // inf, or NaN keeping its payload
  } else {
    // Adding 112 (127 - 15) moves the exponent to the f32 bias: 0x3C00 has exponent 15, which
    // becomes 127, so the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t f32_to_f16(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000);
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax >= 0x7F800000u) {
    if (ax == 0x7F800000u) return sign | 0x7C00;
    // The forced quiet bit keeps the mantissa nonzero. A payload held only in the low 13 bits is
    // shifted out, and without that bit the NaN would turn into infinity.
    return uint16_t(sign | 0x7E00 | ((ax >> 13) & 0x3FF));  // quiet NaN
  }
  if (ax >= 0x38800000u) {  // |f| >= 2^-14: normal half, or overflow
    const uint32_t r = ax - 0x38000000u;  // re-bias the exponent by 127 - 15
    uint32_t h = r >> 13;
    const uint32_t rem = r & 0x1FFF;
    // A carry out of the mantissa runs into the exponent field, which is the correct next value:
    // 0x3BFF + 1 is 0x3C00.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
    // 65520 arrives as h = 0x7BFF with rem = 0x1000; the tie rounds up to 0x7C00, infinity. Larger
    // inputs would run past that into NaN patterns, hence the clamp.
    if (h >= 0x7C00) h = 0x7C00;
    return uint16_t(sign | h);
  }
  // f32 subnormals leave here too, so the implicit leading bit added below is valid.
  if (ax <= 0x33000000u) return sign;  // |f| <= 2^-25 rounds to zero
  // Subnormal half: the value in units of 2^-24.
  const uint32_t e = ax >> 23;
  const uint32_t m = (ax & 0x7FFFFF) | 0x800000;
  // The value is m * 2^(e - 150), so in units of 2^-24 it is m >> (126 - e). For 3 * 2^-25, e is
  // 103 and the shift 23: h = 1 with a remainder of exactly half, and the odd h rounds to 2.
  const uint32_t shift = 126 - e;  // 14..24
  uint32_t h = m >> shift;
  const uint32_t rem = m & ((1u << shift) - 1);
  const uint32_t half = 1u << (shift - 1);
  if (rem > half || (rem == half && (h & 1))) ++h;
  return uint16_t(sign | h);
}

float bf16_to_f32(uint16_t h) { return std::bit_cast<float>(uint32_t(h) << 16); }

uint16_t f32_to_bf16(float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // NaNs must skip the rounding below: 0x7F800001 would come out as 0x7F80, infinity.
  if ((u & 0x7FFFFFFFu) > 0x7F800000u) return uint16_t((u >> 16) | 0x40);
  // The addend carries into the upper half when the lower half is above 0x8000, or equals it and
  // the kept bit is odd. 0x3F818000 gives 0x3F82, while 0x3F808000 stays 0x3F80.
  return uint16_t((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

// ------------------------------------------------------------ scalar rows

namespace {

template <class T>
void scalar_to_f32(const void* src, float* dst, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  for (int64_t i = 0; i < n; ++i) {
    T v;
    // Stored rows may be unaligned, so each value is copied out instead of read through a T
    // pointer.
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    dst[i] = static_cast<float>(v);
  }
}

void f32_to_f32(const void* src, float* dst, int64_t n) {
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}

void f16_row_to_f32(const void* src, float* dst, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  for (int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
}

void bf16_row_to_f32(const void* src, float* dst, int64_t n) {
  const auto* p = static_cast<const uint8_t*>(src);
  for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
}

using namespace kernels;

// Q2_K and Q3_K have sizes but no functions, so they can be measured but not decoded. A null
// from_float is also what keeps them out of is_block_format. Lookup scans the rows, so their order
// is free.
constexpr TypeTraits kTraits[] = {
    {DType::kF32, 1, 4, f32_to_f32, nullptr, DType::kF32},
    {DType::kF16, 1, 2, f16_row_to_f32, nullptr, DType::kF16},
    {DType::kBF16, 1, 2, bf16_row_to_f32, nullptr, DType::kBF16},
    {DType::kF64, 1, 8, scalar_to_f32<double>, nullptr, DType::kF64},
    {DType::kI8, 1, 1, scalar_to_f32<int8_t>, nullptr, DType::kI8},
    {DType::kI16, 1, 2, scalar_to_f32<int16_t>, nullptr, DType::kI16},
    {DType::kI32, 1, 4, scalar_to_f32<int32_t>, nullptr, DType::kI32},
    {DType::kI64, 1, 8, scalar_to_f32<int64_t>, nullptr, DType::kI64},
    {DType::kQ4_0, kQK, sizeof(BlockQ4_0), dequantize_q4_0, quantize_q4_0, DType::kQ8_0},
    {DType::kQ4_1, kQK, sizeof(BlockQ4_1), dequantize_q4_1, quantize_q4_1, DType::kQ8_1},
    {DType::kQ5_0, kQK, sizeof(BlockQ5_0), dequantize_q5_0, quantize_q5_0, DType::kQ8_0},
    {DType::kQ5_1, kQK, sizeof(BlockQ5_1), dequantize_q5_1, quantize_q5_1, DType::kQ8_1},
    {DType::kQ8_0, kQK, sizeof(BlockQ8_0), dequantize_q8_0, quantize_q8_0, DType::kQ8_0},
    {DType::kQ8_1, kQK, sizeof(BlockQ8_1), dequantize_q8_1, quantize_q8_1, DType::kQ8_1},
    {DType::kQ2_K, kQKK, 84, nullptr, nullptr, DType::kQ8_K},
    {DType::kQ3_K, kQKK, 110, nullptr, nullptr, DType::kQ8_K},
    {DType::kQ4_K, kQKK, sizeof(BlockQ4_K), dequantize_q4_k, quantize_q4_k, DType::kQ8_K},
    {DType::kQ5_K, kQKK, sizeof(BlockQ5_K), dequantize_q5_k, quantize_q5_k, DType::kQ8_K},
    {DType::kQ6_K, kQKK, sizeof(BlockQ6_K), dequantize_q6_k, quantize_q6_k, DType::kQ8_K},
    {DType::kQ8_K, kQKK, sizeof(BlockQ8_K), dequantize_q8_k, quantize_q8_k, DType::kQ8_K},
};

std::string type_name(DType t) {
  if (auto info = dtype_info(t)) return std::string(info->name);
  return "id " + std::to_string(static_cast<uint32_t>(t));
}

}  // namespace

const TypeTraits* type_traits(DType t) {
  for (const TypeTraits& row : kTraits)
    if (row.type == t) return &row;
  return nullptr;
}

bool is_block_format(DType t) {
  const TypeTraits* tr = type_traits(t);
  return tr && tr->block_elems > 1 && tr->from_float != nullptr;
}

namespace kernels {
const KernelTable& kernels_for(KernelLevel level) {
  const KernelLevel best = best_kernel_level();
  if (static_cast<int>(level) > static_cast<int>(best)) level = best;
  // An AVX-512 CPU without VNNI drops to the AVX2 table on the next line.
  if (level == KernelLevel::kAvx512 && cpu_features().avx512vnni) return avx512vnni_kernels();
  if (level >= KernelLevel::kAvx2) return avx2_kernels();
  return reference_kernels();
}
}  // namespace kernels

VecDotFn vec_dot_kernel(DType t, KernelLevel level) {
  // This check comes before the type id is used as an index into the dot table.
  if (!is_block_format(t)) return nullptr;
  return kernels::kernels_for(level).dot[static_cast<uint32_t>(t)].vec_dot;
}

Result<int64_t> storage_bytes(DType t, int64_t n) {
  const TypeTraits* tr = type_traits(t);
  if (!tr) return fail("unknown tensor type " + type_name(t));
  if (n < 0) return fail("negative element count " + std::to_string(n));
  if (n % tr->block_elems != 0)
    return fail(std::to_string(n) + " values of type " + type_name(t) +
                " are not a whole number of blocks of " + std::to_string(tr->block_elems));
  int64_t bytes;
  if (!checked_mul(n / tr->block_elems, tr->block_bytes, &bytes))
    return fail("size of " + std::to_string(n) + " values of type " + type_name(t) + " overflows");
  return bytes;
}

Status to_f32(DType t, const void* src, float* dst, int64_t n) {
  // Called for its checks alone; once it passes, type_traits(t) cannot be null.
  RETURN_IF_ERROR(storage_bytes(t, n));
  const TypeTraits* tr = type_traits(t);
  if (!tr->to_float) return fail("tensor type " + type_name(t) + " is not supported");
  if (n > 0) tr->to_float(src, dst, n);
  return {};
}

Status quantize(DType t, const float* src, void* dst, int64_t n) {
  if (!is_block_format(t)) return fail("cannot quantize to tensor type " + type_name(t));
  RETURN_IF_ERROR(storage_bytes(t, n));
  if (n > 0) type_traits(t)->from_float(src, dst, n);
  return {};
}

}  // namespace tensor

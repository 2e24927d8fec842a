// Block-quantised formats (GGML layouts) and scalar conversions.
//
//   std::vector<uint8_t> wq(*storage_bytes(DType::kQ4_K, n)), xq(*storage_bytes(DType::kQ8_K, n));
//   RETURN_IF_ERROR(quantize(DType::kQ4_K, w, wq.data(), n));
//   RETURN_IF_ERROR(quantize(type_traits(DType::kQ4_K)->vec_dot_type, x, xq.data(), n));
//   float dot = vec_dot_kernel(DType::kQ4_K)(n, wq.data(), xq.data());
//
// Every type has one traits row: its block geometry, its decoder and, for a
// block format, the reference quantiser and the companion type activations
// are quantised to for dot products. The dot kernels come in a reference and
// SIMD versions picked by kernel level. Data is always a packed array of
// blocks in row-major order; a row's length must be a multiple of the block
// size. Blocks need no alignment.
#pragma once

#include <cstdint>

#include "tensor/cpu.h"
#include "tensor/dtype.h"
#include "tensor/error.h"

namespace tensor {

// Scalar conversions (round to nearest even).
float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);
float bf16_to_f32(uint16_t h);
uint16_t f32_to_bf16(float f);

// True for the ten block formats with quantise/dequantise/dot support:
// Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1, Q4_K, Q5_K, Q6_K, Q8_K.
bool is_block_format(DType t);

// Bytes needed for `n` values of type t; fails when n is not a multiple of
// the block size or the size overflows.
Result<int64_t> storage_bytes(DType t, int64_t n);

// Converts `n` values stored as type t (any scalar type or block format this
// library knows) to f32. `src` must hold storage_bytes(t, n) bytes.
Status to_f32(DType t, const void* src, float* dst, int64_t n);

// Quantises `n` f32 values into block format t with the reference quantiser.
// `dst` must hold storage_bytes(t, n) bytes.
Status quantize(DType t, const float* src, void* dst, int64_t n);

// ---- the traits table ----

// Converts n values (a whole number of blocks) of one type to f32.
using ToFloatFn = void (*)(const void* src, float* dst, int64_t n);
// Quantises n f32 values (a whole number of blocks).
using FromFloatFn = void (*)(const float* src, void* dst, int64_t n);
// Dot product of n values (a whole number of blocks): a row of weights in a
// block format with a row of activations in that format's vec_dot_type,
// quantised by quantize() (whose quants stay within -127..127).
using VecDotFn = float (*)(int64_t n, const void* w, const void* a);

struct TypeTraits {
  DType type;
  int block_elems;  // values per block (1 for scalar types)
  int block_bytes;
  ToFloatFn to_float;      // null when values cannot be decoded (Q2_K, Q3_K)
  FromFloatFn from_float;  // reference quantiser; null for scalar types
  DType vec_dot_type;      // companion activation type of a block format
};

// The row of t, or nullptr for a type this library does not know.
const TypeTraits* type_traits(DType t);

// The dot kernel of block format t at a kernel level (reference, AVX2 or
// AVX-512), or nullptr when t is not one of the ten block formats. A level
// above what the CPU supports falls back to the best supported one.
VecDotFn vec_dot_kernel(DType t, KernelLevel level = kernel_level());

}  // namespace tensor

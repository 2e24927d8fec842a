// Row kernels built on the exponential: softmax over a contiguous row, ELU
// and the exact GELU. The reference versions use the C library; the SIMD versions a
// polynomial exponential accurate to a few units in the last place.
#pragma once

#include <cstdint>

#include "tensor/cpu.h"

namespace tensor::kernels {

// out[i] = e^(in[i] − max) / Σ e^(in[j] − max) over i < n; in may equal out.
// A row with a NaN gives NaNs; a row that is all -inf gives zeros; -inf
// entries get exactly 0.
using SoftmaxRowFn = void (*)(const float* in, float* out, int64_t n);
// out[i] = in[i] for in[i] > 0, alpha · (e^in[i] − 1) otherwise; NaN stays NaN.
using EluFn = void (*)(const float* in, float* out, int64_t n, float alpha);

// out[i] = 0.5 · x · (1 + erf(x / √2)) with x = in[i], computed as
// 0.5 · x · erfc(−x / √2) so that negative inputs keep their relative
// precision.
using GeluFn = void (*)(const float* in, float* out, int64_t n);

void softmax_row_ref(const float* in, float* out, int64_t n);
void softmax_row_avx2(const float* in, float* out, int64_t n);
void softmax_row_avx512(const float* in, float* out, int64_t n);

void elu_ref(const float* in, float* out, int64_t n, float alpha);
void elu_avx2(const float* in, float* out, int64_t n, float alpha);
void elu_avx512(const float* in, float* out, int64_t n, float alpha);

void gelu_ref(const float* in, float* out, int64_t n);
void gelu_avx2(const float* in, float* out, int64_t n);
void gelu_avx512(const float* in, float* out, int64_t n);

SoftmaxRowFn softmax_row_for(KernelLevel level);
GeluFn gelu_for(KernelLevel level);
EluFn elu_for(KernelLevel level);

}  // namespace tensor::kernels

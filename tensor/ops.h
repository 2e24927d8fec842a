// Float operations on tensors.
//
//   ASSIGN_OR_RETURN(Tensor h, ops::linear_f32(x, w1, b1, pool));   // x·W1ᵀ + b1
//   ASSIGN_OR_RETURN(h, ops::gelu(h));
//   ASSIGN_OR_RETURN(Tensor y, ops::add(x, h));                     // broadcasting
//
// Contract shared by every operation here:
// - Inputs may be any view (strided, broadcast, narrowed); they are read, never
//   written. The result is a new contiguous tensor that shares nothing with the
//   inputs. The one exception is copy_into(), whose purpose is to write into a
//   destination view.
// - Shapes are checked first; a mismatch, an undefined input or a failed
//   allocation is an Error and nothing has been computed.
// - Operations taking a Pool split their work over independent outputs only,
//   in pieces whose sizes depend on the shapes and never on the pool size, so
//   results are bit-identical for every pool size. The SIMD level follows
//   kernel_level() (tensor/cpu.h); different levels may differ in the last
//   bits.
#pragma once

#include <cstdint>
#include <span>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"

namespace tensor::ops {

// ---- elementwise, numpy broadcasting of the two operands ----
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> div(const Tensor& a, const Tensor& b);

// ---- elementwise, one operand ----
// x · scale + shift.
Result<Tensor> affine(const Tensor& x, float scale, float shift);
Result<Tensor> sqr(const Tensor& x);
Result<Tensor> sqrt(const Tensor& x);
Result<Tensor> rsqrt(const Tensor& x);  // 1 / sqrt(x)
Result<Tensor> exp(const Tensor& x);
Result<Tensor> cos(const Tensor& x);
Result<Tensor> sin(const Tensor& x);
Result<Tensor> tanh(const Tensor& x);
Result<Tensor> sigmoid(const Tensor& x);  // 1 / (1 + e^-x)
Result<Tensor> silu(const Tensor& x);     // x · sigmoid(x)
// x for x > 0, alpha · (e^x − 1) otherwise.
Result<Tensor> elu(const Tensor& x, float alpha = 1.0f);
// The exact GELU: 0.5 · x · (1 + erf(x / √2)), evaluated as
// 0.5 · x · erfc(−x / √2) so negative inputs keep their relative precision.
Result<Tensor> gelu(const Tensor& x);

// ---- over the last axis ----
// Softmax over the last axis. -inf entries get probability 0. A row whose
// entries are all -inf (nothing visible) gives a row of zeros, not NaN; NaN
// inputs and +inf propagate as NaN.
Result<Tensor> softmax(const Tensor& x, Pool& pool = Pool::global());
// (x − mean) / sqrt(var + eps) over the last axis, with the biased variance,
// then · weight + bias when given. weight and bias are vectors as long as the
// last axis; an undefined Tensor() means "absent". Statistics accumulate in
// double.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps,
                          Pool& pool = Pool::global());
Result<Tensor> layer_norm(const Tensor& x, float eps, Pool& pool = Pool::global());
// Sum / mean over the last axis (accumulated in double). keepdim keeps the
// axis with size 1. A zero-length last axis sums to 0; its mean is NaN.
Result<Tensor> sum_last(const Tensor& x, bool keepdim = false);
Result<Tensor> mean_last(const Tensor& x, bool keepdim = false);

// ---- copies and layout ----
// Joins tensors of equal rank and equal sizes except along `dim`.
Result<Tensor> cat(std::span<const Tensor> xs, int dim);
// Joins tensors of equal shape along a new axis inserted at `dim`
// (0 <= dim <= rank, or negative counting from rank + 1).
Result<Tensor> stack(std::span<const Tensor> xs, int dim);
// A fresh copy of `x` in which elements [start, start + src.dim(dim)) of axis
// `dim` are replaced by `src` (which must match x on every other axis).
Result<Tensor> slice_set(const Tensor& x, int dim, int64_t start, const Tensor& src);
// Writes `src` into the view `dst` (equal shapes). This writes into dst's
// storage, seen by every tensor that shares it: only for destinations the
// caller owns, such as a buffer it preallocated. dst must not reach one
// element twice (no broadcast axes). src may share storage with dst.
Status copy_into(const Tensor& dst, const Tensor& src);
// Zero padding: `before` zeros ahead of axis `dim`, `after` zeros behind it.
Result<Tensor> pad_zeros(const Tensor& x, int dim, int64_t before, int64_t after);
// Rows of a (N, D) table picked by index: result (indices.size(), D). An index
// outside [0, N) is an error.
Result<Tensor> gather_rows(const Tensor& table, std::span<const int64_t> indices);
Result<Tensor> gather_rows(const Tensor& table, std::span<const uint32_t> indices);

// ---- matrix products ----
// (..., M, K) x (..., K, N) -> (..., M, N); batch axes broadcast (numpy rules),
// both operands need rank >= 2.
Result<Tensor> matmul(const Tensor& a, const Tensor& b, Pool& pool = Pool::global());
// (..., M, K) x (..., N, K) -> (..., M, N): the right operand transposed.
Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b, Pool& pool = Pool::global());
// x (..., K) · wᵀ with w (N, K), plus bias (N) when defined -> (..., N).
Result<Tensor> linear_f32(const Tensor& x, const Tensor& w, const Tensor& bias = Tensor(),
                          Pool& pool = Pool::global());

// Raw products on packed row-major float matrices, for code that manages its
// own buffers. c (m x n) is overwritten with
//   sgemm_nt: a (m x k) · bᵀ, b being (n x k)
//   sgemm_nn: a (m x k) · b,  b being (k x n)
// REQUIRES: m, n, k >= 0; c does not overlap a or b. Same pool and
// determinism rules as the tensor operations.
[[nodiscard]] Status sgemm_nt(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                              Pool& pool = Pool::global());
[[nodiscard]] Status sgemm_nn(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k,
                              Pool& pool = Pool::global());

// ---- convolutions over (batch, channels, time); no implicit padding ----
// x (B, Cin, T), weight (Cout, Cin / groups, K), bias (Cout) or undefined.
// y[b, o, t] = bias[o] + Σ_{c in o's group, j < K} w[o, c', j] · x[b, c, t·stride + j·dilation]
// Output length (T − (K − 1)·dilation − 1) / stride + 1, which must be >= 1.
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const Tensor& bias, int64_t stride,
                      int64_t dilation, int64_t groups, Pool& pool = Pool::global());
// x (B, Cin, T), weight (Cin, Cout / groups, K), bias (Cout) or undefined.
// Every input frame t of channel c adds x[b, c, t] · w[c, o', j] to
// y[b, o, t·stride + j]; the full output length is (T − 1)·stride + K.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight, const Tensor& bias,
                                int64_t stride, int64_t groups, Pool& pool = Pool::global());

// ---- attention building blocks ----
// Interleaved rotary embedding. x has rank >= 2 with an even last axis D;
// `time_axis` (not the last one; negative counts from the end) indexes the
// rows of the tables. cos and sin are (rows, D / 2); time index t uses row
// first_row + t, which must exist. For every pair i:
//   y[2i]   = x[2i] · cos[r, i] − x[2i+1] · sin[r, i]
//   y[2i+1] = x[2i] · sin[r, i] + x[2i+1] · cos[r, i]
// Typical uses: x (B, T, H, D) with time_axis 1, or (B, H, T, D) with -2.
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin,
                                int time_axis, int64_t first_row = 0);

// Attention of one new position over P cached positions:
//   q (B, 1, H, D); k, v (B, P, G, D) with H a multiple of G (query head h
//   uses key/value head h / (H / G)); k and v are read in place, so they may
//   be narrowed views of larger buffers. mask, when defined, is additive and
//   broadcasts to (B, H, 1, P). Returns (B, 1, H·D), heads in order.
// o = softmax(scale · q·kᵀ + mask) · v per head; a head that sees no key
// (P = 0, or all masked with -inf) gets zeros.
Result<Tensor> attention_single_query(const Tensor& q, const Tensor& k, const Tensor& v,
                                      const Tensor& mask, float scale,
                                      Pool& pool = Pool::global());

}  // namespace tensor::ops

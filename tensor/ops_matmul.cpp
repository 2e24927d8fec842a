// Matrix products: the blocked driver over the kernels of tensor/kernels/gemm.h,
// and the tensor-level matmul, matmul_nt and linear_f32.
//
// Every product runs on the library's own kernels, which compute an output
// element by one sequence of operations fixed by k alone. A result therefore
// does not depend on the shape of the product it was part of: a row computed
// in a product of 1 row and in one of 500 rows has the same bits, so callers
// may batch work (frames of a stream, for example) as timing allows without
// changing what they compute. (General BLAS libraries switch kernels and
// blockings with the shape, which breaks this.)

#include <algorithm>
#include <vector>

#include "tensor/kernels/gemm.h"
#include "tensor/ops.h"
#include "tensor/ops_internal.h"

namespace tensor::ops {

namespace detail {

void gemm_block(const Gemm& g, int64_t i0, int64_t i1, int64_t j0, int64_t j1, KernelLevel level) {
  const int64_t m = i1 - i0, n = j1 - j0, k = g.k;
  if (m <= 0 || n <= 0) return;
  float* c = g.c + i0 * g.ldc + j0;
  // Operand pointers at the block's origin and their element strides.
  const float* a;
  int64_t a_rs, a_cs;  // a[i][p] = a[i * a_rs + p * a_cs]
  switch (g.mode) {
    case GemmMode::kTN: a = g.a + i0; a_rs = 1; a_cs = g.lda; break;
    default: a = g.a + i0 * g.lda; a_rs = g.lda; a_cs = 1; break;
  }
  const float* b = g.mode == GemmMode::kNT ? g.b + j0 * g.ldb : g.b + j0;

  if (k == 0) {
    for (int64_t i = 0; i < m; ++i) std::fill_n(c + i * g.ldc, n, 0.0f);
  } else if (g.mode == GemmMode::kNT) {
    kernels::gemm_nt_for(level)(a, g.lda, b, g.ldb, c, g.ldc, m, n, k);
  } else {
    kernels::gemm_nn_for(level)(a, a_rs, a_cs, b, g.ldb, c, g.ldc, m, n, k);
  }

  if (g.row_bias) {
    for (int64_t i = 0; i < m; ++i) {
      const float v = g.row_bias[i0 + i];
      float* ci = c + i * g.ldc;
      for (int64_t j = 0; j < n; ++j) ci[j] += v;
    }
  }
  if (g.col_bias) {
    const float* bias = g.col_bias + j0;
    for (int64_t i = 0; i < m; ++i) {
      float* ci = c + i * g.ldc;
      for (int64_t j = 0; j < n; ++j) ci[j] += bias[j];
    }
  }
}

void gemm_tiles(int64_t m, int64_t n, int64_t k, int64_t target, int64_t* mb, int64_t* nb) {
  *mb = std::max<int64_t>(m, 1);
  *nb = std::max<int64_t>(n, 1);
  // Small products are not worth a hand-off to other threads.
  if (m * n * std::max<int64_t>(k, 1) < (1 << 15)) return;
  auto blocks = [&] { return ((m + *mb - 1) / *mb) * ((n + *nb - 1) / *nb); };
  auto halve = [](int64_t v) { return (v / 2 + 15) / 16 * 16; };
  while (blocks() < target) {
    // Halve the longer side, keeping blocks at least 16 wide (64 for columns
    // of many rows, where the packed kernels want wide panels).
    const int64_t min_n = m >= 16 ? 64 : 16;
    const bool can_m = *mb > 16, can_n = *nb > min_n;
    if (can_n && (*nb >= *mb || !can_m)) {
      *nb = halve(*nb);
    } else if (can_m) {
      *mb = halve(*mb);
    } else {
      break;
    }
  }
}

Status gemm_parallel(const Gemm& g, Pool& pool) {
  if (g.m <= 0 || g.n <= 0) return {};
  const KernelLevel level = kernel_level();
  int64_t mb, nb;
  gemm_tiles(g.m, g.n, g.k, 16, &mb, &nb);
  const int64_t tm = (g.m + mb - 1) / mb, tn = (g.n + nb - 1) / nb;
  return pool.parallel_for(tm * tn, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t i0 = (t / tn) * mb, j0 = (t % tn) * nb;
      gemm_block(g, i0, std::min(g.m, i0 + mb), j0, std::min(g.n, j0 + nb), level);
    }
  });
}

}  // namespace detail

using namespace detail;

Status sgemm_nt(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k, Pool& pool) {
  Gemm g;
  g.mode = GemmMode::kNT;
  g.a = a, g.lda = std::max<int64_t>(k, 1), g.b = b, g.ldb = std::max<int64_t>(k, 1);
  g.c = c, g.ldc = std::max<int64_t>(n, 1), g.m = m, g.n = n, g.k = k;
  return gemm_parallel(g, pool);
}

Status sgemm_nn(const float* a, const float* b, float* c, int64_t m, int64_t n, int64_t k, Pool& pool) {
  Gemm g;
  g.mode = GemmMode::kNN;
  g.a = a, g.lda = std::max<int64_t>(k, 1), g.b = b, g.ldb = std::max<int64_t>(n, 1);
  g.c = c, g.ldc = std::max<int64_t>(n, 1), g.m = m, g.n = n, g.k = k;
  return gemm_parallel(g, pool);
}

namespace {

// True when the last two axes of t form a matrix with unit column stride and
// a row stride of at least the row length, as the kernels need.
bool usable_matrix(const Tensor& t) {
  const int r = t.rank();
  const int64_t rows = t.shape()[r - 2], cols = t.shape()[r - 1];
  const bool unit_cols = cols <= 1 || t.strides()[r - 1] == 1;
  const bool rows_ok = rows <= 1 || t.strides()[r - 2] >= std::max<int64_t>(cols, 1);
  return unit_cols && rows_ok;
}

int64_t row_stride(const Tensor& t) {
  const int r = t.rank();
  const int64_t cols = std::max<int64_t>(t.shape()[r - 1], 1);
  return t.shape()[r - 2] <= 1 ? cols : t.strides()[r - 2];
}

Result<Tensor> batched(const char* name, const Tensor& a0, const Tensor& b0, bool b_transposed,
                       Pool& pool) {
  RETURN_IF_ERROR(require_defined(name, {&a0, &b0}));
  if (a0.rank() < 2 || b0.rank() < 2)
    return fail(std::string(name) + ": operands need at least 2 dimensions, got " +
                a0.shape_string() + " and " + b0.shape_string());
  const int ra = a0.rank(), rb = b0.rank();
  const int64_t m = a0.shape()[ra - 2], k = a0.shape()[ra - 1];
  const int64_t kb = b_transposed ? b0.shape()[rb - 1] : b0.shape()[rb - 2];
  const int64_t n = b_transposed ? b0.shape()[rb - 2] : b0.shape()[rb - 1];
  if (k != kb)
    return fail(std::string(name) + ": inner sizes differ for " + a0.shape_string() + " and " +
                b0.shape_string());
  Shape a_batch, b_batch;
  for (int i = 0; i < ra - 2; ++i) a_batch.push_back(a0.shape()[i]);
  for (int i = 0; i < rb - 2; ++i) b_batch.push_back(b0.shape()[i]);
  ASSIGN_OR_RETURN(Shape batch, broadcast_shapes(name, a_batch, b_batch));
  if (batch.rank() + 2 > kMaxDims) return fail(std::string(name) + ": result rank too large");

  Tensor a = a0, b = b0;
  if (!usable_matrix(a)) {
    ASSIGN_OR_RETURN(a, a0.contiguous());
  }
  if (!usable_matrix(b)) {
    ASSIGN_OR_RETURN(b, b0.contiguous());
  }
  Shape a_full = batch, b_full = batch, out_shape = batch;
  a_full.push_back(m), a_full.push_back(k);
  b_full.push_back(b.shape()[rb - 2]), b_full.push_back(b.shape()[rb - 1]);
  out_shape.push_back(m), out_shape.push_back(n);
  ASSIGN_OR_RETURN(Tensor av, a.broadcast_to(a_full));
  ASSIGN_OR_RETURN(Tensor bv, b.broadcast_to(b_full));
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(out_shape));
  if (out.numel() == 0) return out;

  // Element offsets of every batch matrix.
  const int br = batch.rank();
  ASSIGN_OR_RETURN(int64_t nbatch, batch.checked_numel());
  std::vector<int64_t> a_off(nbatch), b_off(nbatch);
  {
    int64_t idx[kMaxDims] = {};
    for (int64_t t = 0; t < nbatch; ++t) {
      int64_t oa = 0, ob = 0;
      for (int d = 0; d < br; ++d) oa += idx[d] * av.strides()[d], ob += idx[d] * bv.strides()[d];
      a_off[t] = oa, b_off[t] = ob;
      for (int d = br - 1; d >= 0; --d) {
        if (++idx[d] < batch[d]) break;
        idx[d] = 0;
      }
    }
  }
  Gemm g;
  g.mode = b_transposed ? GemmMode::kNT : GemmMode::kNN;
  g.lda = row_stride(av), g.ldb = row_stride(bv), g.ldc = std::max<int64_t>(n, 1);
  g.m = m, g.n = n, g.k = k;
  const KernelLevel level = kernel_level();
  int64_t mb, nb;
  gemm_tiles(m, n, k, (16 + nbatch - 1) / nbatch, &mb, &nb);
  const int64_t tm = (m + mb - 1) / mb, tn = (n + nb - 1) / nb, per = tm * tn;
  const float* pa = av.data();
  const float* pb = bv.data();
  float* pc = out.data();
  RETURN_IF_ERROR(pool.parallel_for(nbatch * per, 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const int64_t bi = t / per, tile = t % per;
      Gemm gi = g;
      gi.a = pa + a_off[bi], gi.b = pb + b_off[bi], gi.c = pc + bi * m * n;
      const int64_t i0 = (tile / tn) * mb, j0 = (tile % tn) * nb;
      gemm_block(gi, i0, std::min(m, i0 + mb), j0, std::min(n, j0 + nb), level);
    }
  }));
  return out;
}

}  // namespace

Result<Tensor> matmul(const Tensor& a, const Tensor& b, Pool& pool) {
  return batched("matmul", a, b, false, pool);
}

Result<Tensor> matmul_nt(const Tensor& a, const Tensor& b, Pool& pool) {
  return batched("matmul_nt", a, b, true, pool);
}

Result<Tensor> linear_f32(const Tensor& x0, const Tensor& w0, const Tensor& bias0, Pool& pool) {
  RETURN_IF_ERROR(require_defined("linear_f32", {&x0, &w0}));
  if (w0.rank() != 2) return fail("linear_f32: weight must be 2-D, got " + w0.shape_string());
  if (x0.rank() < 1) return fail("linear_f32: input needs at least one dimension");
  const int64_t n = w0.shape()[0], k = w0.shape()[1];
  if (x0.dim(-1) != k)
    return fail("linear_f32: input " + x0.shape_string() + " does not match weight " +
                w0.shape_string());
  if (bias0.defined() && !(bias0.rank() == 1 && bias0.dim(0) == n))
    return fail("linear_f32: bias " + bias0.shape_string() + " does not match weight " +
                w0.shape_string());
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  Tensor w = w0, bias;
  if (!usable_matrix(w)) {
    ASSIGN_OR_RETURN(w, w0.contiguous());
  }
  if (bias0.defined()) {
    ASSIGN_OR_RETURN(bias, bias0.contiguous());
  }
  Shape out_shape = x.shape();
  out_shape[x.rank() - 1] = n;
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(out_shape));
  if (out.numel() == 0) return out;
  Gemm g;
  g.mode = GemmMode::kNT;
  g.a = x.data(), g.lda = std::max<int64_t>(k, 1);
  g.b = w.data(), g.ldb = row_stride(w);
  g.c = out.data(), g.ldc = n;
  g.m = x.numel() / std::max<int64_t>(k, 1), g.n = n, g.k = k;
  if (k == 0) g.m = out.numel() / n;
  g.col_bias = bias.defined() ? bias.data() : nullptr;
  RETURN_IF_ERROR(gemm_parallel(g, pool));
  return out;
}

}  // namespace tensor::ops

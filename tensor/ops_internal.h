// Helpers shared by the ops_*.cpp files. Not part of the library's interface.
#pragma once

#include <cstdint>
#include <string>

#include "tensor/cpu.h"
#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"

namespace tensor::ops::detail {

// Fails with "{op}: undefined input tensor" unless every tensor is defined.
Status require_defined(const char* op, std::initializer_list<const Tensor*> ts);

// Numpy broadcast of two shapes, or an error naming `op`.
Result<Shape> broadcast_shapes(const char* op, const Shape& a, const Shape& b);

// Walks every index of `shape` except its last axis, in row-major order, and
// calls fn(o0, o1, ...) with the element offset of that row's first element in
// each of the N stride sets. The last axis is left to fn. A rank-0 shape has
// one row.
template <int N, class F>
void for_each_row(const Shape& shape, const Shape* const (&strides)[N], F&& fn) {
  const int r = shape.rank();
  for (int i = 0; i < r; ++i)
    if (shape[i] == 0) return;
  int64_t idx[kMaxDims] = {};
  int64_t off[N] = {};
  int64_t rows = 1;
  for (int i = 0; i + 1 < r; ++i) rows *= shape[i];
  for (int64_t row = 0; row < rows; ++row) {
    fn(off);
    for (int d = r - 2; d >= 0; --d) {
      for (int k = 0; k < N; ++k) off[k] += (*strides[k])[d];
      if (++idx[d] < shape[d]) break;
      for (int k = 0; k < N; ++k) off[k] -= (*strides[k])[d] * shape[d];
      idx[d] = 0;
    }
  }
}

// Copies the elements of view `src` into view `dst` of the same shape, row by
// row. The caller guarantees the two do not overlap.
void copy_view(const Tensor& dst, const Tensor& src);

// Last-axis length and stride of a tensor of rank >= 0 (1 and 1 for rank 0).
inline int64_t last_dim(const Tensor& t) { return t.rank() ? t.shape()[t.rank() - 1] : 1; }

std::string str(int64_t v);


// ---- matrix products (ops_matmul.cpp) ----

// kNN: c = a · b with a (m x k, lda), b (k x n, ldb)
// kNT: c = a · bᵀ with a (m x k, lda), b (n x k, ldb)
// kTN: c = aᵀ · b with a (k x m, lda), b (k x n, ldb)
enum class GemmMode { kNN, kNT, kTN };

struct Gemm {
  GemmMode mode = GemmMode::kNN;
  const float* a = nullptr;
  int64_t lda = 0;
  const float* b = nullptr;
  int64_t ldb = 0;
  float* c = nullptr;
  int64_t ldc = 0;
  int64_t m = 0, n = 0, k = 0;
  // Optional epilogue: c[i][j] += row_bias[i] / col_bias[j].
  const float* row_bias = nullptr;
  const float* col_bias = nullptr;
};

// Computes rows [i0, i1) x columns [j0, j1) of g on the calling thread, with
// the kernels of `level`. An element's bits depend only on its row of A, its
// column of B, k and level, never on the block or the product's shape.
void gemm_block(const Gemm& g, int64_t i0, int64_t i1, int64_t j0, int64_t j1, KernelLevel level);

// Row and column block sizes for splitting a product into about `target`
// blocks; a function of the sizes only.
void gemm_tiles(int64_t m, int64_t n, int64_t k, int64_t target, int64_t* mb, int64_t* nb);

// Computes g over the pool in blocks from gemm_tiles.
Status gemm_parallel(const Gemm& g, Pool& pool);

}  // namespace tensor::ops::detail

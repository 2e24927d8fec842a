/*
 * Computes y = x·Wᵀ + b for a weight held either as floats or as rows of quantized blocks. The
 * quantized factories pass through QMatrix::wrap, which checks type, shape and byte count, and
 * through from_qmatrix, which builds the layer. forward checks the input and then either calls the
 * float operation or quantizes the input rows and runs the dot kernel of the weight's format over
 * tiles of weight rows. The factories set has_weight_ last, and forward refuses a layer without
 * it.
 */
#include "tensor/linear.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "tensor/kernels/quant.h"
#include "tensor/ops.h"
#include "tensor/quant.h"

namespace tensor {

namespace {

// Falls back to the numeric id, so error messages can still name a type that has no table entry.
std::string type_name(DType t) {
  if (auto info = dtype_info(t)) return std::string(info->name);
  return "id " + std::to_string(static_cast<uint32_t>(t));
}

// Weight rows per unit of work handed to the pool. Work is split in these
// units whatever the pool size.
constexpr int64_t kRowTile = 16;

}  // namespace

// ------------------------------------------------------------------ QMatrix

int64_t QMatrix::row_bytes() const {
  // Dividing first counts whole blocks only: with 32-element blocks, 70 columns count as 2 blocks.
  // A type without traits gives 0.
  const TypeTraits* tr = type_traits(dtype);
  return tr ? cols / tr->block_elems * tr->block_bytes : 0;
}

// The matrix shares ownership of the caller's buffer and does not copy it. The byte count must
// match exactly; a longer buffer is refused just like a shorter one.
Result<QMatrix> QMatrix::wrap(DType t, int64_t rows, int64_t cols, std::shared_ptr<const uint8_t> data,
                              int64_t bytes) {
  if (!is_block_format(t))
    return fail("a quantized matrix needs a supported block format, not " + type_name(t));
  if (rows < 0 || cols < 0)
    return fail("bad quantized matrix shape [" + std::to_string(rows) + ", " + std::to_string(cols) + "]");
  ASSIGN_OR_RETURN(int64_t row, storage_bytes(t, cols));
  int64_t need;
  if (!checked_mul(row, rows, &need)) return fail("quantized matrix size overflows");
  if (bytes != need)
    return fail(type_name(t) + " matrix [" + std::to_string(rows) + ", " + std::to_string(cols) +
                "] needs " + std::to_string(need) + " bytes, got " + std::to_string(bytes));
  // An empty matrix needs no bytes, so null data is accepted for it.
  if (need > 0 && !data) return fail("quantized matrix has no data");
  QMatrix m;
  m.dtype = t;
  m.rows = rows;
  m.cols = cols;
  m.data = std::move(data);
  return m;
}

Result<QMatrix> QMatrix::quantize(DType t, const Tensor& w) {
  if (!w.defined()) return fail("cannot quantize an undefined tensor");
  if (w.rank() != 2) return fail("a quantized matrix needs a 2-D weight, got " + w.shape_string());
  if (!is_block_format(t)) return fail("cannot quantize to tensor type " + type_name(t));
  const int64_t rows = w.dim(0), cols = w.dim(1);
  // Blocks never span rows, so each row must fill its blocks exactly. Checking here allows an
  // error that names the weight and the block size.
  if (cols % type_traits(t)->block_elems != 0)
    return fail("cannot quantize weight " + w.shape_string() + " to " + type_name(t) + ": its " +
                std::to_string(cols) + " columns are not a multiple of the block size " +
                std::to_string(type_traits(t)->block_elems));
  ASSIGN_OR_RETURN(int64_t row, storage_bytes(t, cols));
  int64_t bytes;
  if (!checked_mul(row, rows, &bytes)) return fail("quantized matrix size overflows");
  // The loop below finds row r at x + r * cols, which holds only for densely packed rows; a
  // transposed or narrowed weight has to be packed first.
  ASSIGN_OR_RETURN(Tensor src, w.contiguous());
  // At least one byte is requested, even for an empty matrix. The array deleter is needed because
  // the memory comes from new[], and nothrow turns a failed allocation into an error result.
  std::shared_ptr<uint8_t> buf(new (std::nothrow) uint8_t[static_cast<size_t>(std::max<int64_t>(bytes, 1))],
                               std::default_delete<uint8_t[]>());
  if (!buf) return fail("out of memory quantizing weight " + w.shape_string());
  // The activation quantisers of the SIMD levels write the reference
  // quantiser's bytes exactly; use them where the format has one.
  kernels::FromFloatFn quant = kernels::kernels_for(kernel_level()).quantize_act[static_cast<uint32_t>(t)];
  if (!quant) quant = type_traits(t)->from_float;
  const float* x = src.data();
  for (int64_t r = 0; r < rows; ++r) quant(x + r * cols, buf.get() + r * row, cols);
  return wrap(t, rows, cols, std::move(buf), bytes);
}

// ------------------------------------------------------------------- Linear

Result<Tensor> Linear::check_bias(const Tensor& bias, int64_t out) {
  // An undefined bias is valid and is passed on undefined, which forward later takes as nothing to
  // add. A defined one is packed, because forward_quantized reads it as a flat array.
  if (!bias.defined()) return Tensor();
  if (bias.rank() != 1 || bias.dim(0) != out)
    return fail("linear bias " + bias.shape_string() + " does not match " + std::to_string(out) +
                " outputs");
  return bias.contiguous();
}

Result<Linear> Linear::from_f32(const Tensor& weight, const Tensor& bias) {
  if (!weight.defined()) return fail("linear weight is undefined");
  if (weight.rank() != 2) return fail("linear weight must be 2-D, got " + weight.shape_string());
  Linear l;
  ASSIGN_OR_RETURN(l.weight_, weight.contiguous());
  // Rows of the weight are outputs and columns are inputs, the same convention as in QMatrix.
  l.out_ = weight.dim(0);
  l.in_ = weight.dim(1);
  ASSIGN_OR_RETURN(l.bias_, check_bias(bias, l.out_));
  l.has_weight_ = true;
  return l;
}

Result<Linear> Linear::quantize(DType t, const Tensor& weight, const Tensor& bias) {
  ASSIGN_OR_RETURN(QMatrix q, QMatrix::quantize(t, weight));
  return from_qmatrix(std::move(q), bias);
}

Result<Linear> Linear::from_blocks(DType t, int64_t out, int64_t in, std::shared_ptr<const uint8_t> data,
                                   int64_t bytes, const Tensor& bias) {
  ASSIGN_OR_RETURN(QMatrix q, QMatrix::wrap(t, out, in, std::move(data), bytes));
  return from_qmatrix(std::move(q), bias);
}

Result<Linear> Linear::from_qmatrix(QMatrix weight, const Tensor& bias) {
  // Re-check, so a hand-filled QMatrix cannot smuggle in a bad size.
  int64_t bytes;
  // The byte count is recomputed from the matrix's own shape and type, then wrap compares it with
  // what storage_bytes demands.
  if (!checked_mul(weight.rows, weight.row_bytes(), &bytes)) return fail("quantized matrix size overflows");
  ASSIGN_OR_RETURN(QMatrix q, QMatrix::wrap(weight.dtype, weight.rows, weight.cols, weight.data, bytes));
  Linear l;
  l.out_ = q.rows;
  l.in_ = q.cols;
  l.quantized_ = true;
  l.qweight_ = std::move(q);
  ASSIGN_OR_RETURN(l.bias_, check_bias(bias, l.out_));
  l.has_weight_ = true;
  return l;
}

Result<Tensor> Linear::forward(const Tensor& x, Pool& pool) const {
  if (!has_weight_) return fail("linear layer has no weight");
  if (!x.defined()) return fail("linear input is undefined");
  // The rank is tested first because a scalar has no last dimension to read.
  if (x.rank() < 1 || x.dim(-1) != in_)
    return fail("linear input " + x.shape_string() + " does not match weight [" + std::to_string(out_) +
                ", " + std::to_string(in_) + "]");
  if (!quantized_) return ops::linear_f32(x, weight_, bias_, pool);
  return forward_quantized(x, pool);
}

Result<Tensor> Linear::forward_quantized(const Tensor& x0, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  Shape out_shape = x.shape();
  out_shape[x.rank() - 1] = out_;
  ASSIGN_OR_RETURN(Tensor y, Tensor::empty(out_shape));
  // Leading dimensions collapse into one row count: an input of (2, 5, in) with 8 outputs gives 80
  // / 8 = 10 rows. The test on out_ avoids dividing by zero.
  const int64_t m = out_ > 0 ? y.numel() / out_ : 0;  // rows of x
  if (m == 0 || out_ == 0) return y;
  float* yp = y.data();
  // A sum over no inputs is zero, and y starts uninitialised as far as this method can rely on, so
  // it is filled. The bias is still added below. The branch also keeps the grain computation from
  // dividing by zero.
  if (in_ == 0) {
    std::fill_n(yp, y.numel(), 0.0f);
  } else {
    const KernelLevel level = kernel_level();
    const kernels::KernelTable& kt = kernels::kernels_for(level);
    // The weight format decides which activation format its dot kernel reads, so the input is
    // quantized to that type and not to the weight's own.
    const DType act_type = type_traits(qweight_.dtype)->vec_dot_type;
    const auto act_slot = static_cast<uint32_t>(act_type);
    const auto w_slot = static_cast<uint32_t>(qweight_.dtype);
    ASSIGN_OR_RETURN(int64_t a_row_bytes, storage_bytes(act_type, in_));
    int64_t a_bytes;
    if (!checked_mul(a_row_bytes, m, &a_bytes)) return fail("linear input is too large");
    std::unique_ptr<uint8_t[]> act(new (std::nothrow) uint8_t[static_cast<size_t>(a_bytes)]);
    if (!act) return fail("out of memory quantizing linear input " + x.shape_string());

    // Activation rows are independent: quantise them in parallel.
    const kernels::FromFloatFn quant = kt.quantize_act[act_slot];
    const float* xp = x.data();
    uint8_t* ap = act.get();
    const int64_t in = in_;
    // The grain aims at about 16384 input values per piece of work: 16 rows when in is 1024, and
    // one row when in is larger than 16384.
    RETURN_IF_ERROR(pool.parallel_for(m, std::max<int64_t>(1, (1 << 14) / in), [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) quant(xp + i * in, ap + i * a_row_bytes, in);
    }));

    // Output columns in fixed tiles of weight rows; every output is computed
    // by the same kernel whatever tile or thread it falls in.
    const kernels::MatDotFn mat_dot = kt.dot[w_slot].mat_dot;
    const int64_t w_row_bytes = qweight_.row_bytes();
    const uint8_t* wp = qweight_.data.get();
    const int64_t out = out_;
    // Rounds up, so 40 outputs make 3 tiles, the last covering just 8 rows.
    const int64_t tiles = (out + kRowTile - 1) / kRowTile;
    const int64_t tile_work = kRowTile * w_row_bytes * m;  // bytes of products per tile
    // Cheap tiles are grouped. With 576-byte weight rows and one input row a tile costs 9216
    // bytes, so 7 go together; with 4 input rows it costs 36864 and each goes alone.
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(tile_work, 1));
    RETURN_IF_ERROR(pool.parallel_for(tiles, grain, [&](int64_t b, int64_t e) {
      // The last tile may reach past the end, hence the min: for 40 outputs, tile 2 covers rows 32
      // to 40, not 48.
      const int64_t r0 = b * kRowTile, r1 = std::min(out, e * kRowTile);
      // Each piece writes columns r0 to r1 of all m output rows, stepping by out between rows.
      // Pieces touch disjoint columns, so the threads need no locking.
      mat_dot(in, wp + r0 * w_row_bytes, w_row_bytes, r1 - r0, ap, a_row_bytes, m, yp + r0, out);
    }));
  }
  if (bias_.defined()) {
    const float* bp = bias_.data();
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < out_; ++j) yp[i * out_ + j] += bp[j];
  }
  return y;
}

}  // namespace tensor

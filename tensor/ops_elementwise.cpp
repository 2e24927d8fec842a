// Elementwise operations and reductions over the last axis.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/kernels/activation.h"
#include "tensor/ops.h"
#include "tensor/ops_internal.h"

namespace tensor::ops {

namespace detail {

std::string str(int64_t v) { return std::to_string(v); }

Status require_defined(const char* op, std::initializer_list<const Tensor*> ts) {
  for (const Tensor* t : ts)
    if (!t->defined()) return fail(std::string(op) + ": undefined input tensor");
  return {};
}

// Aligns the shapes at their last axes and treats axes missing from the shorter one as 1. For {4,
// 1, 3} and {2, 1}, r is 3 and ib runs -1, 0, 1, so the pairs 4/1, 1/2 and 3/1 give {4, 2, 3}.
Result<Shape> broadcast_shapes(const char* op, const Shape& a, const Shape& b) {
  const int r = std::max(a.rank(), b.rank());
  Shape out;
  for (int i = 0; i < r; ++i) {
    int ia = i - (r - a.rank()), ib = i - (r - b.rank());
    int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
    if (da != db && da != 1 && db != 1)
      return fail(std::string(op) + ": shapes " + a.to_string() + " and " + b.to_string() +
                  " do not broadcast");
    // Takes the other length when one is 1, rather than the larger of the two, so 1 against 0
    // gives 0 and an empty axis stays empty.
    out.push_back(da == 1 ? db : da);
  }
  return out;
}

void copy_view(const Tensor& dst, const Tensor& src) {
  if (dst.numel() == 0) return;
  const int r = dst.rank();
  const int64_t n = last_dim(dst);
  // Rank 0 has no stride to read; using 1 for both sends its single element through the memcpy
  // branch.
  const int64_t sd = r ? dst.strides()[r - 1] : 1, ss = r ? src.strides()[r - 1] : 1;
  float* d = dst.data();
  const float* s = src.data();
  const Shape* st[2] = {&dst.strides(), &src.strides()};
  for_each_row<2>(dst.shape(), st, [&](const int64_t* off) {
    float* dp = d + off[0];
    const float* sp = s + off[1];
    // Only rows dense on both sides can be copied as a block of bytes. With any other stride the
    // elements between those of the row belong to something else and must be stepped over.
    if (sd == 1 && ss == 1) {
      std::memcpy(dp, sp, static_cast<size_t>(n) * sizeof(float));
    } else {
      for (int64_t i = 0; i < n; ++i) dp[i * sd] = sp[i * ss];
    }
  });
}

}  // namespace detail

using namespace detail;

namespace {

enum class BinOp { kAdd, kSub, kMul, kDiv };

// The operator is a template argument, so the choice is made at compile time and the row loops
// carry no test per element. Division has no zero check and follows float rules, giving infinity
// or NaN.
template <BinOp op>
inline float apply(float a, float b) {
  if constexpr (op == BinOp::kAdd) return a + b;
  if constexpr (op == BinOp::kSub) return a - b;
  if constexpr (op == BinOp::kMul) return a * b;
  return a / b;
}

// Combines one row into a dense output. A stride of 0 means the operand repeats one value along
// the row, which is read once before the loop. The dense and one-sided broadcast cases get loops
// of their own; the last loop takes any remaining strides, including 0 on both sides.
template <BinOp op>
void binary_row(float* out, const float* a, int64_t sa, const float* b, int64_t sb, int64_t n) {
  if (sa == 1 && sb == 1) {
    for (int64_t i = 0; i < n; ++i) out[i] = apply<op>(a[i], b[i]);
  } else if (sa == 1 && sb == 0) {
    const float bv = b[0];
    for (int64_t i = 0; i < n; ++i) out[i] = apply<op>(a[i], bv);
  } else if (sa == 0 && sb == 1) {
    const float av = a[0];
    for (int64_t i = 0; i < n; ++i) out[i] = apply<op>(av, b[i]);
  } else {
    for (int64_t i = 0; i < n; ++i) out[i] = apply<op>(a[i * sa], b[i * sb]);
  }
}

// Broadcasts both operands to the common shape as views, then lets binary_row combine them row by
// row into a new tensor. Undefined inputs and shapes that do not broadcast return an error before
// the output is allocated.
template <BinOp op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b) {
  RETURN_IF_ERROR(require_defined(name, {&a, &b}));
  ASSIGN_OR_RETURN(Shape shape, broadcast_shapes(name, a.shape(), b.shape()));
  ASSIGN_OR_RETURN(Tensor av, a.broadcast_to(shape));
  ASSIGN_OR_RETURN(Tensor bv, b.broadcast_to(shape));
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(shape));
  if (out.numel() == 0) return out;
  const int r = shape.rank();
  const int64_t n = r ? shape[r - 1] : 1;
  const int64_t sa = r ? av.strides()[r - 1] : 1, sb = r ? bv.strides()[r - 1] : 1;
  const float* pa = av.data();
  const float* pb = bv.data();
  float* po = out.data();
  // With both operands dense and already of the result shape, the whole tensor is handled as one
  // long row. The shape test matters: a contiguous {3} operand against a {2, 3} result holds 3
  // elements, not the 6 this call would read.
  if (a.shape() == shape && b.shape() == shape && a.is_contiguous() && b.is_contiguous()) {
    binary_row<op>(po, pa, 1, pb, 1, out.numel());
    return out;
  }
  const Shape* st[2] = {&av.strides(), &bv.strides()};
  int64_t row = 0;
  // Offsets are tracked for the two inputs only. The output is dense and rows arrive in row-major
  // order, so counting rows is enough to place them: row 2 with n = 5 starts at element 10.
  for_each_row<2>(shape, st, [&](const int64_t* off) {
    binary_row<op>(po + row * n, pa + off[0], sa, pb + off[1], sb, n);
    ++row;
  });
  return out;
}

// Applies f to every element of x into a new contiguous tensor.
template <class F>
Result<Tensor> unary(const char* name, const Tensor& x, F f) {
  RETURN_IF_ERROR(require_defined(name, {&x}));
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  if (out.numel() == 0) return out;
  float* po = out.data();
  const float* px = x.data();
  if (x.is_contiguous()) {
    const int64_t n = x.numel();
    for (int64_t i = 0; i < n; ++i) po[i] = f(px[i]);
    return out;
  }
  const int r = x.rank();
  const int64_t n = last_dim(x);
  const int64_t s = x.strides()[r - 1];
  const Shape* st[1] = {&x.strides()};
  int64_t row = 0;
  // As in binary, the row counter replaces an offset for the dense output, while the input row
  // starts at off[0] and is stepped by its own stride.
  for_each_row<1>(x.shape(), st, [&](const int64_t* off) {
    const float* p = px + off[0];
    float* o = po + row * n;
    for (int64_t i = 0; i < n; ++i) o[i] = f(p[i * s]);
    ++row;
  });
  return out;
}

// Calls fn(in_row, out_row) for every row of the last axis of x, splitting the
// rows over the pool; in_row has stride `stride`. out is contiguous with rows
// of `out_len` elements.
template <class F>
Status rows_parallel(const Tensor& x, float* out, int64_t out_len, Pool& pool, F fn) {
  const int r = x.rank();
  const int64_t n = last_dim(x);
  // An empty last axis counts as no rows, which also avoids dividing by zero. Callbacks can
  // therefore rely on n being at least 1.
  const int64_t rows = n == 0 ? 0 : x.numel() / n;
  if (rows == 0) return {};
  // Row offsets, so any range of rows can be handled independently.
  std::vector<int64_t> offs(static_cast<size_t>(rows));
  if (x.is_contiguous()) {
    for (int64_t i = 0; i < rows; ++i) offs[i] = i * n;
  } else {
    const Shape* st[1] = {&x.strides()};
    int64_t i = 0;
    // for_each_row visits rows in row-major order, so offs[i] is the input offset that belongs to
    // output row i.
    for_each_row<1>(x.shape(), st, [&](const int64_t* off) { offs[i++] = off[0]; });
  }
  const int64_t stride = r ? x.strides()[r - 1] : 1;
  const float* px = x.data();
  // Aims at about 16384 elements per unit of work: rows of 512 give a grain of 32 rows, and rows
  // longer than 16384 give a grain of 1.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1));
  // Row i writes only the out_len elements starting at i * out_len, so ranges on different threads
  // do not share output and the split does not affect the values.
  return pool.parallel_for(rows, grain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) fn(px + offs[i], stride, out + i * out_len);
  });
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary<BinOp::kAdd>("add", a, b); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary<BinOp::kSub>("sub", a, b); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary<BinOp::kMul>("mul", a, b); }
Result<Tensor> div(const Tensor& a, const Tensor& b) { return binary<BinOp::kDiv>("div", a, b); }

Result<Tensor> affine(const Tensor& x, float scale, float shift) {
  return unary("affine", x, [=](float v) { return v * scale + shift; });
}
Result<Tensor> sqr(const Tensor& x) {
  return unary("sqr", x, [](float v) { return v * v; });
}
Result<Tensor> sqrt(const Tensor& x) {
  return unary("sqrt", x, [](float v) { return std::sqrt(v); });
}
// Zero gives infinity and negative input gives NaN; 0.25 gives 1 / 0.5 = 2.
Result<Tensor> rsqrt(const Tensor& x) {
  return unary("rsqrt", x, [](float v) { return 1.0f / std::sqrt(v); });
}
Result<Tensor> exp(const Tensor& x) {
  return unary("exp", x, [](float v) { return std::exp(v); });
}
Result<Tensor> cos(const Tensor& x) {
  return unary("cos", x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return unary("sin", x, [](float v) { return std::sin(v); });
}
Result<Tensor> tanh(const Tensor& x) {
  return unary("tanh", x, [](float v) { return std::tanh(v); });
}
// Stays finite at both ends: for v = -100 the exponential overflows to infinity and the quotient
// becomes 0, while for v = 100 it vanishes and the result is 1.
Result<Tensor> sigmoid(const Tensor& x) {
  return unary("sigmoid", x, [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
}
Result<Tensor> silu(const Tensor& x) {
  return unary("silu", x, [](float v) { return v / (1.0f + std::exp(-v)); });
}
// The kernel walks flat arrays and knows nothing of strides, so the input is first brought into
// contiguous form. Its elements then line up one to one with the new output.
Result<Tensor> elu(const Tensor& x0, float alpha) {
  RETURN_IF_ERROR(require_defined("elu", {&x0}));
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  kernels::elu_for(kernel_level())(x.data(), out.data(), x.numel(), alpha);
  return out;
}
Result<Tensor> gelu(const Tensor& x0) {
  RETURN_IF_ERROR(require_defined("gelu", {&x0}));
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  kernels::gelu_for(kernel_level())(x.data(), out.data(), x.numel());
  return out;
}

Result<Tensor> softmax(const Tensor& x, Pool& pool) {
  RETURN_IF_ERROR(require_defined("softmax", {&x}));
  if (x.rank() == 0) return fail("softmax: needs at least one axis");
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  const int64_t n = last_dim(x);
  // Looked up once, before the rows are split, so every row of the call uses the same kernel
  // whichever thread runs it.
  const kernels::SoftmaxRowFn row_fn = kernels::softmax_row_for(kernel_level());
  RETURN_IF_ERROR(rows_parallel(x, out.data(), n, pool, [n, row_fn](const float* in, int64_t s, float* o) {
    // A strided row is first gathered into its own output row, and the kernel then runs in place.
    // Any row kernel used here must therefore accept in == o.
    if (s != 1) {
      for (int64_t i = 0; i < n; ++i) o[i] = in[i * s];
      in = o;
    }
    row_fn(in, o, n);
  }));
  return out;
}

// Normalises each row to zero mean and unit variance, then applies weight and bias. Either one may
// be undefined and is then skipped, independently of the other.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps,
                          Pool& pool) {
  RETURN_IF_ERROR(require_defined("layer_norm", {&x}));
  if (x.rank() == 0) return fail("layer_norm: needs at least one axis");
  const int64_t n = last_dim(x);
  for (const Tensor* p : {&weight, &bias}) {
    if (p->defined() && !(p->rank() == 1 && p->dim(0) == n))
      return fail("layer_norm: " + std::string(p == &weight ? "weight" : "bias") + " of shape " +
                  p->shape_string() + " does not match the last axis of " + x.shape_string());
  }
  Tensor w, b;
  // The row loop indexes weight and bias with stride 1, hence the contiguous form. The lambda
  // captures only raw pointers, so w and b must outlive the parallel call.
  if (weight.defined()) {
    ASSIGN_OR_RETURN(w, weight.contiguous());
  }
  if (bias.defined()) {
    ASSIGN_OR_RETURN(b, bias.contiguous());
  }
  const float* pw = w.defined() ? w.data() : nullptr;
  const float* pb = b.defined() ? b.data() : nullptr;
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(x.shape()));
  RETURN_IF_ERROR(rows_parallel(x, out.data(), n, pool, [=](const float* in, int64_t s, float* o) {
    // Mean and squared deviations are summed in double over two passes, which limits rounding on
    // long rows. For {1, 3} the mean is 2 and the variance (1 + 1) / 2 = 1, so with a tiny eps the
    // row becomes about {-1, 1}.
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) sum += in[i * s];
    const double mean = sum / static_cast<double>(n);
    double var = 0;
    for (int64_t i = 0; i < n; ++i) {
      double d = in[i * s] - mean;
      var += d * d;
    }
    var /= static_cast<double>(n);
    // eps sits inside the root and keeps the factor finite for a constant row: variance 0 with eps
    // 1e-5 gives about 316, multiplied by differences of about 0.
    const float inv = static_cast<float>(1.0 / std::sqrt(var + static_cast<double>(eps)));
    const float m = static_cast<float>(mean);
    for (int64_t i = 0; i < n; ++i) {
      float y = (in[i * s] - m) * inv;
      if (pw) y *= pw[i];
      if (pb) y += pb[i];
      o[i] = y;
    }
  }));
  return out;
}

Result<Tensor> layer_norm(const Tensor& x, float eps, Pool& pool) {
  return layer_norm(x, Tensor(), Tensor(), eps, pool);
}

namespace {

// Drops the last axis, or keeps it with length 1, and writes one value per row. Rows are summed in
// double and narrowed to float only at the end.
Result<Tensor> reduce_last(const char* name, const Tensor& x, bool keepdim, bool mean) {
  RETURN_IF_ERROR(require_defined(name, {&x}));
  if (x.rank() == 0) return fail(std::string(name) + ": needs at least one axis");
  Shape shape;
  for (int i = 0; i + 1 < x.rank(); ++i) shape.push_back(x.shape()[i]);
  if (keepdim) shape.push_back(1);
  ASSIGN_OR_RETURN(Tensor out, Tensor::empty(shape));
  const int64_t n = last_dim(x);
  const int64_t s = x.strides()[x.rank() - 1];
  const float* px = x.data();
  float* po = out.data();
  const Shape* st[1] = {&x.strides()};
  int64_t row = 0;
  // for_each_row skips everything when the last axis is empty; handle that.
  if (n == 0) {
    // An empty sum is 0 and an empty mean is NaN. An input of shape {4, 0} still has four results
    // to fill.
    std::fill_n(po, out.numel(), mean ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    return out;
  }
  for_each_row<1>(x.shape(), st, [&](const int64_t* off) {
    double acc = 0;
    for (int64_t i = 0; i < n; ++i) acc += px[off[0] + i * s];
    po[row++] = static_cast<float>(mean ? acc / static_cast<double>(n) : acc);
  });
  return out;
}

}  // namespace

Result<Tensor> sum_last(const Tensor& x, bool keepdim) { return reduce_last("sum_last", x, keepdim, false); }
Result<Tensor> mean_last(const Tensor& x, bool keepdim) { return reduce_last("mean_last", x, keepdim, true); }

}  // namespace tensor::ops

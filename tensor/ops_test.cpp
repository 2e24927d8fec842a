/*
 * Checks the tensor operations against plain reference loops in double precision or against values
 * worked out by hand. Inputs come from seeded random tensors or short literal lists, and many are
 * passed as transposed or narrowed views so that the strided paths run as well as the dense ones.
 * Results are flattened in row-major order and compared within a tolerance, or exactly where the
 * values must match bit for bit. The failure cases check that bad shapes and arguments come back
 * as errors, in places by looking for a part of the message.
 */
#include "tensor/ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tensor {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Float results compared with a double-precision recomputation.
constexpr double kTol = 1e-5;

// The seed fixes the values, so an operand can be rebuilt and failures repeat. Filling by flat
// index relies on a new tensor being dense.
Tensor random_tensor(const Shape& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  auto t = Tensor::empty(shape);
  EXPECT_TRUE(t.ok());
  for (int64_t i = 0; i < t->numel(); ++i) t->data()[i] = dist(rng);
  return *t;
}

Tensor make(const Shape& shape, std::vector<float> v) {
  auto t = Tensor::from_data(shape, v);
  EXPECT_TRUE(t.ok()) << shape.to_string();
  return *t;
}

// Element of a (possibly strided) tensor by multi-index.
float at(const Tensor& t, std::initializer_list<int64_t> idx) {
  // Steps by the tensor's own strides, so the reference loops can read transposed or narrowed
  // views directly. The index is not checked against the shape.
  int64_t off = 0;
  int d = 0;
  for (int64_t i : idx) off += i * t.strides()[d++];
  return t.data()[off];
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-5, a wanted 1000
// allows a difference of about 0.01. A failed ASSERT leaves only this helper, and the calling test
// goes on.
void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at " << i;
}

// Success yields an empty string, so a test that searches for part of a message also fails when
// the call unexpectedly succeeds.
template <class T>
std::string error_text(const Result<T>& r) { return r.ok() ? "" : r.error().to_string(); }

// ---------------------------------------------------------------- elementwise

TEST(OpsElementwise, BinaryOpsBroadcastOverViews) {
  struct Case { Shape a, b; bool transpose_a; };
  // The shapes are picked to reach different row loops: equal shapes, a missing leading axis, a
  // value repeated along the row on either side, and a rank-0 operand. {4, 1, 3} with {2, 1}
  // stretches both sides to {4, 2, 3}.
  const Case cases[] = {
      {{2, 3}, {2, 3}, false}, {{2, 3}, {3}, false},      {{4, 1, 3}, {2, 1}, false},
      {{3, 2}, {1}, true},     {{1}, {2, 5}, false},      {{2, 3, 4}, {3, 1}, true},
      {{}, {3}, false},
  };
  for (const Case& c : cases) {
    Tensor a = random_tensor(c.a, 1), b = random_tensor(c.b, 2);
    if (c.transpose_a) a = *a.transpose(0, -1);  // a strided view
    // This first sum serves only to obtain the broadcast shape. Both operands are then expanded to
    // it and flattened, so index i means the same element in va, vb and the result.
    auto shape = ops::add(a, b);
    ASSERT_TRUE(shape.ok()) << error_text(shape);
    const Shape out = shape->shape();
    auto av = *a.broadcast_to(out);
    auto bv = *b.broadcast_to(out);
    std::vector<float> va = av.to_vector(), vb = bv.to_vector();
    struct Op { Result<Tensor> (*fn)(const Tensor&, const Tensor&); double (*ref)(double, double); };
    const Op op_list[] = {{ops::add, [](double x, double y) { return x + y; }},
                          {ops::sub, [](double x, double y) { return x - y; }},
                          {ops::mul, [](double x, double y) { return x * y; }},
                          {ops::div, [](double x, double y) { return x / y; }}};
    for (const Op& op : op_list) {
      auto r = op.fn(a, b);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->shape(), out);
      EXPECT_TRUE(r->is_contiguous());
      std::vector<double> want(va.size());
      for (size_t i = 0; i < va.size(); ++i) want[i] = op.ref(va[i], vb[i]);
      expect_near_all(r->to_vector(), want, kTol, c.a.to_string() + " op " + c.b.to_string());
    }
  }
  // Aligned at the end, 3 meets 2 and neither is 1, so the shapes cannot broadcast.
  EXPECT_NE(error_text(ops::add(random_tensor({2, 3}, 1), random_tensor({2}, 2))).find("broadcast"),
            std::string::npos);
  EXPECT_FALSE(ops::mul(Tensor(), random_tensor({2}, 2)).ok());
}

TEST(OpsElementwise, UnaryFunctionsAtKnownPoints) {
  Tensor x = make({5}, {-2.0f, -1.0f, 0.0f, 1.0f, 3.0f});
  struct Case { const char* name; Result<Tensor> r; std::vector<double> want; };
  // Evaluates a reference function at the same five points that x holds. The two lists must be
  // changed together.
  auto ref = [](double (*f)(double)) {
    std::vector<double> v;
    for (double e : {-2.0, -1.0, 0.0, 1.0, 3.0}) v.push_back(f(e));
    return v;
  };
  // The operations run while this table is built; the loop below only checks their status and
  // values. The elu reference may use either branch at 0, since both give 0.
  Case cases[] = {
      {"affine", ops::affine(x, 2.0f, 0.5f), ref([](double v) { return 2 * v + 0.5; })},
      {"sqr", ops::sqr(x), ref([](double v) { return v * v; })},
      {"exp", ops::exp(x), ref([](double v) { return std::exp(v); })},
      {"cos", ops::cos(x), ref([](double v) { return std::cos(v); })},
      {"sin", ops::sin(x), ref([](double v) { return std::sin(v); })},
      {"tanh", ops::tanh(x), ref([](double v) { return std::tanh(v); })},
      {"sigmoid", ops::sigmoid(x), ref([](double v) { return 1 / (1 + std::exp(-v)); })},
      {"silu", ops::silu(x), ref([](double v) { return v / (1 + std::exp(-v)); })},
      {"elu", ops::elu(x), ref([](double v) { return v > 0 ? v : std::exp(v) - 1; })},
      {"elu0.5", ops::elu(x, 0.5f), ref([](double v) { return v > 0 ? v : 0.5 * (std::exp(v) - 1); })},
      {"gelu", ops::gelu(x), ref([](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); })},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(c.r.ok()) << c.name;
    expect_near_all(c.r->to_vector(), c.want, kTol, c.name);
  }
  // Known values of the exact GELU, far negative ones with their relative
  // precision.
  auto g = ops::gelu(make({4}, {1.0f, -1.0f, -5.0f, -8.0f}));
  EXPECT_NEAR(g->to_vector()[0], 0.8413447f, 1e-6);
  EXPECT_NEAR(g->to_vector()[1], -0.1586553f, 1e-6);
  // The bound is about 7e-7 of the expected value, so this checks relative precision. An absolute
  // tolerance like the one above would accept 0.
  EXPECT_NEAR(g->to_vector()[2], -1.4332579e-6f, 1e-12);
  // In float, 1 + erf(-8 / sqrt(2)) rounds to 0, so evaluating the textbook formula directly in
  // float would return 0 here and miss the bound.
  EXPECT_NEAR(g->to_vector()[3], -4.9767685e-15f, 1e-20);
  // Positive-only functions, and a strided input.
  Tensor p = *make({2, 3}, {1, 4, 9, 16, 25, 0.25f}).transpose(0, 1);
  // The transposed view reads 1, 16, 4, 25, 9, 0.25, which gives the roots in this order and sends
  // unary through its strided loop.
  expect_near_all(ops::sqrt(p)->to_vector(), {1, 4, 2, 5, 3, 0.5}, kTol, "sqrt");
  expect_near_all(ops::rsqrt(p)->to_vector(), {1, 0.25, 0.5, 0.2, 1.0 / 3, 2}, kTol, "rsqrt");
}

TEST(OpsReduce, SoftmaxRowsIncludingMaskedOnes) {
  // Row by row: ordinary scores, one masked entry, a fully masked row, and scores whose
  // exponentials overflow even in double. The masked row must come out as zeros rather than 0 / 0,
  // and the last row as 0.5, 0.5, 0, which needs the maximum taken out before exponentiating.
  Tensor x = make({4, 3}, {1, 2, 3,  //
                           0, -kInf, 0,  //
                           -kInf, -kInf, -kInf,  //
                           1000, 1000, -1000});
  auto s = ops::softmax(x);
  ASSERT_TRUE(s.ok());
  const double e1 = std::exp(1.0), e2 = std::exp(2.0), e3 = std::exp(3.0), z = e1 + e2 + e3;
  expect_near_all(s->to_vector(), {e1 / z, e2 / z, e3 / z, 0.5, 0, 0.5, 0, 0, 0, 0.5, 0.5, 0}, kTol,
                  "softmax");
  // Over a strided view: the columns of x^T are x's rows.
  auto st = ops::softmax(*make({3, 2}, {1, 0, 2, 0, 3, 0}).transpose(0, 1));
  expect_near_all(st->to_vector(), {e1 / z, e2 / z, e3 / z, 1.0 / 3, 1.0 / 3, 1.0 / 3}, kTol, "strided");
  // A NaN in one score has to reach the other results too, not be mistaken for a masked entry.
  auto nan = ops::softmax(make({2}, {std::nanf(""), 1.0f}));
  EXPECT_TRUE(std::isnan(nan->to_vector()[1]));
  // A scalar has no last axis to normalise over.
  EXPECT_FALSE(ops::softmax(*Tensor::scalar(1.0f)).ok());
}

TEST(OpsReduce, LayerNormSumAndMean) {
  Tensor x = random_tensor({3, 2, 7}, 5);
  Tensor w = random_tensor({7}, 6), b = random_tensor({7}, 7);
  for (bool params : {false, true}) {
    // The large eps of 0.5 is comparable to the variance of the rows, so adding it in the wrong
    // place, such as outside the root, would show clearly.
    for (float eps : {1e-5f, 1e-6f, 0.5f}) {
      auto y = params ? ops::layer_norm(x, w, b, eps) : ops::layer_norm(x, eps);
      ASSERT_TRUE(y.ok());
      std::vector<float> v = x.to_vector();
      std::vector<double> want(v.size());
      // The shape {3, 2, 7} flattens to 6 rows of 7. The reference divides the variance by 7, not
      // 6, to match the operation.
      for (size_t r = 0; r < 6; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < 7; ++i) mean += v[r * 7 + i] / 7.0;
        for (int i = 0; i < 7; ++i) var += (v[r * 7 + i] - mean) * (v[r * 7 + i] - mean) / 7.0;
        for (int i = 0; i < 7; ++i) {
          double n = (v[r * 7 + i] - mean) / std::sqrt(var + eps);
          want[r * 7 + i] = params ? n * w.data()[i] + b.data()[i] : n;
        }
      }
      expect_near_all(y->to_vector(), want, 1e-5, "layer_norm");
    }
  }
  // Six weights cannot scale an axis of 7, and the message must name the weight as the argument at
  // fault.
  EXPECT_NE(error_text(ops::layer_norm(x, random_tensor({6}, 1), Tensor(), 1e-5f)).find("weight"),
            std::string::npos);

  Tensor s = make({2, 3}, {1, 2, 3, 4, 5, 6});
  auto sum = ops::sum_last(s, true);
  EXPECT_EQ(sum->shape(), (Shape{2, 1}));
  EXPECT_EQ(sum->to_vector(), (std::vector<float>{6, 15}));
  // Transposing gives the rows {1, 4}, {2, 5} and {3, 6}. Their means are exact in float, so
  // equality can be tested without a tolerance.
  auto mean = ops::mean_last(*s.transpose(0, 1));
  EXPECT_EQ(mean->shape(), (Shape{3}));
  EXPECT_EQ(mean->to_vector(), (std::vector<float>{2.5f, 3.5f, 4.5f}));
}

// ---------------------------------------------------------------- layout

TEST(OpsLayout, CatStackPadSliceSet) {
  Tensor a = make({2, 2}, {1, 2, 3, 4}), b = make({2, 1}, {5, 6});
  // The third part is a transposed view, so its copy goes element by element. Widths 2, 1 and 2
  // make rows of 5, the first being 1, 2 then 5 then 1, 3.
  Tensor parts[] = {a, b, *a.transpose(0, 1)};
  auto c = ops::cat(parts, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->shape(), (Shape{2, 5}));
  EXPECT_EQ(c->to_vector(), (std::vector<float>{1, 2, 5, 1, 3, 3, 4, 6, 2, 4}));
  // These join along axis 1 but not along axis 0, where their widths of 2 and 1 would have to
  // agree.
  Tensor bad[] = {a, b};
  EXPECT_FALSE(ops::cat(bad, 0).ok());
  EXPECT_FALSE(ops::cat(std::span<const Tensor>(), 0).ok());

  Tensor same[] = {a, *a.transpose(0, 1)};
  // Axis -1 refers to the result, so each element of a is paired with the one at the mirrored
  // position: 2 with 3, and 3 with 2.
  auto s = ops::stack(same, -1);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->shape(), (Shape{2, 2, 2}));
  EXPECT_EQ(s->to_vector(), (std::vector<float>{1, 1, 2, 3, 3, 2, 4, 4}));
  EXPECT_FALSE(ops::stack(bad, 0).ok());

  // Only the columns grow, to 2 + 2 + 1 = 5, with the original values in columns 2 and 3.
  auto p = ops::pad_zeros(a, 1, 2, 1);
  EXPECT_EQ(p->to_vector(), (std::vector<float>{0, 0, 1, 2, 0, 0, 0, 3, 4, 0}));
  EXPECT_FALSE(ops::pad_zeros(a, 2, 1, 1).ok());

  Tensor buf = *Tensor::zeros({2, 4});
  auto set = ops::slice_set(buf, 1, 1, a);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->to_vector(), (std::vector<float>{0, 1, 2, 0, 0, 3, 4, 0}));
  EXPECT_EQ(buf.to_vector(), std::vector<float>(8, 0.0f));  // the input is untouched
  // Start 3 plus width 2 reaches 5, beyond the 4 columns.
  EXPECT_FALSE(ops::slice_set(buf, 1, 3, a).ok());           // past the end

  // copy_into writes into a caller-owned buffer through a view.
  ASSERT_TRUE(ops::copy_into(*buf.narrow(1, 2, 2), *a.transpose(0, 1)).ok());
  // The write went through a temporary view, yet buf shows it, because the view shares its
  // storage.
  EXPECT_EQ(buf.to_vector(), (std::vector<float>{0, 0, 1, 3, 0, 0, 2, 4}));
  // Source columns 1 and 2 and destination columns 0 and 1 share column 1. Row {0, 0, 1, 3} must
  // take {0, 1} and become {0, 1, 1, 3}, as if the source had been read in full first.
  ASSERT_TRUE(ops::copy_into(*buf.narrow(1, 0, 2), *buf.narrow(1, 1, 2)).ok());  // overlapping
  EXPECT_EQ(buf.to_vector(), (std::vector<float>{0, 1, 1, 3, 0, 2, 2, 4}));
  // The destination repeats its single column twice, so two different values would be written to
  // the same element.
  EXPECT_FALSE(ops::copy_into(*b.broadcast_to({2, 2}), a).ok());
  EXPECT_FALSE(ops::copy_into(*buf.narrow(1, 0, 1), a).ok());
}

TEST(OpsLayout, GatherRows) {
  Tensor table = make({3, 2}, {1, 2, 3, 4, 5, 6});
  // Out of order and with a repeat, since rows are looked up independently and may appear more
  // than once.
  std::vector<int64_t> i64 = {2, 0, 2};
  auto g = ops::gather_rows(table, i64);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->shape(), (Shape{3, 2}));
  EXPECT_EQ(g->to_vector(), (std::vector<float>{5, 6, 1, 2, 5, 6}));
  std::vector<uint32_t> u32 = {1};
  // Row 1 of the transposed table is column 1 of the original. Its elements lie 2 apart, so gather
  // uses its element loop instead of memcpy.
  EXPECT_EQ(ops::gather_rows(*table.transpose(0, 1), u32)->to_vector(), (std::vector<float>{2, 4, 6}));
  // 3 is the first index past the end and -1 the nearest one below 0. The valid 0 in front makes
  // sure the check goes beyond the first entry.
  for (int64_t bad : {int64_t{3}, int64_t{-1}})
    EXPECT_NE(error_text(ops::gather_rows(table, std::vector<int64_t>{0, bad})).find("out of range"),
              std::string::npos);
  EXPECT_FALSE(ops::gather_rows(table, std::vector<uint32_t>{3}).ok());
  EXPECT_FALSE(ops::gather_rows(random_tensor({3}, 1), i64).ok());
}

// ---------------------------------------------------------------- products

// Naive (..., M, K) x (..., K, N) with already-broadcast batch, in double.
std::vector<double> naive_matmul(const Tensor& a, const Tensor& b, bool nt, int64_t batch, int64_t m,
                                 int64_t n, int64_t k) {
  // Both operands arrive expanded to the full batch, so after flattening, matrix t starts at t * m
  // * k in a. With nt set, b holds n rows of k and the roles of its two indices swap.
  std::vector<float> va = a.to_vector(), vb = b.to_vector();
  std::vector<double> out(batch * m * n);
  for (int64_t t = 0; t < batch; ++t)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) {
        double acc = 0;
        for (int64_t p = 0; p < k; ++p)
          acc += double(va[t * m * k + i * k + p]) *
                 (nt ? vb[t * n * k + j * k + p] : vb[t * k * n + p * n + j]);
        out[(t * m + i) * n + j] = acc;
      }
  return out;
}

TEST(OpsMatmul, BatchedBroadcastAndTransposedOperands) {
  struct Case { Shape a, b; Shape out; bool nt; };
  // Covers a matrix shared by the whole batch, batch axes stretched on both sides ({2, 1} with {1,
  // 4} gives {2, 4}), a single row against 33 columns, and an inner size of 0, where the 4 x 3
  // result must be all zeros.
  const Case cases[] = {
      {{3, 5}, {5, 4}, {3, 4}, false},
      {{2, 3, 5}, {5, 4}, {2, 3, 4}, false},
      {{2, 1, 3, 5}, {1, 4, 5, 6}, {2, 4, 3, 6}, false},
      {{2, 3, 5}, {2, 4, 5}, {2, 3, 4}, true},
      {{1, 17}, {33, 17}, {1, 33}, true},
      {{4, 0}, {0, 3}, {4, 3}, false},
  };
  for (const Case& c : cases) {
    Tensor a = random_tensor(c.a, 11), b = random_tensor(c.b, 12);
    auto r = c.nt ? ops::matmul_nt(a, b) : ops::matmul(a, b);
    ASSERT_TRUE(r.ok()) << error_text(r);
    ASSERT_EQ(r->shape(), c.out);
    const int ro = c.out.rank();
    const int64_t m = c.out[ro - 2], n = c.out[ro - 1], k = c.a[c.a.rank() - 1];
    // Rebuilds each operand's shape with the full batch axes of the result, so that the naive
    // product needs no broadcasting of its own.
    Shape ab = c.out, bb = c.out;
    ab[ro - 1] = k;
    if (c.nt) bb[ro - 2] = n, bb[ro - 1] = k; else bb[ro - 2] = k, bb[ro - 1] = n;
    const int64_t batch = r->numel() / std::max<int64_t>(m * n, 1);
    auto want = naive_matmul(*a.broadcast_to(ab), *b.broadcast_to(bb), c.nt, batch, m, n, k);
    expect_near_all(r->to_vector(), want, kTol, c.a.to_string() + " x " + c.b.to_string());
  }
  // Views: a transposed left operand and a narrowed right one (row stride > N).
  Tensor big = random_tensor({6, 9}, 3);
  Tensor a_t = *random_tensor({5, 4}, 4).transpose(0, 1);  // (4, 5), column-major
  Tensor bn = *big.narrow(1, 2, 5)->narrow(0, 0, 5);       // (5, 5) strided rows
  // The transposed operand has a column stride of 4 and must be copied before the kernels can read
  // it, while the narrowed one keeps unit columns with a row stride of 9 and can be used in place.
  auto r = ops::matmul(a_t, bn);
  ASSERT_TRUE(r.ok());
  expect_near_all(r->to_vector(), naive_matmul(a_t, bn, false, 1, 4, 5, 5), kTol, "views");

  EXPECT_NE(error_text(ops::matmul(random_tensor({2, 3}, 1), random_tensor({4, 2}, 1))).find("inner"),
            std::string::npos);
  EXPECT_FALSE(ops::matmul(random_tensor({3}, 1), random_tensor({3, 2}, 1)).ok());
  // The inner sizes agree at 3 here; it is the batch lengths 2 and 3 that do not broadcast.
  EXPECT_FALSE(ops::matmul(random_tensor({2, 2, 3}, 1), random_tensor({3, 3, 2}, 1)).ok());
}

TEST(OpsMatmul, LinearWithAndWithoutBias) {
  Tensor x = random_tensor({2, 3, 10}, 21), w = random_tensor({7, 10}, 22), b = random_tensor({7}, 23);
  for (bool with_bias : {false, true}) {
    auto y = ops::linear_f32(x, w, with_bias ? b : Tensor());
    ASSERT_TRUE(y.ok());
    EXPECT_EQ(y->shape(), (Shape{2, 3, 7}));
    // The two leading axes act as 6 independent rows. The weight is stored as (outputs, inputs),
    // so the reference multiplies by its transpose.
    auto want = naive_matmul(*x.reshape({6, 10}), w, true, 1, 6, 7, 10);
    if (with_bias)
      for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 7; ++j) want[i * 7 + j] += b.data()[j];
    expect_near_all(y->to_vector(), want, kTol, "linear");
  }
  EXPECT_FALSE(ops::linear_f32(x, random_tensor({7, 9}, 1)).ok());
  EXPECT_FALSE(ops::linear_f32(x, w, random_tensor({6}, 1)).ok());
  EXPECT_FALSE(ops::linear_f32(x, random_tensor({7, 10, 1}, 1)).ok());

  // The raw entry points agree with the tensor ones.
  std::vector<float> c(6 * 7);
  Tensor xc = *x.reshape({6, 10});
  ASSERT_TRUE(ops::sgemm_nt(xc.data(), w.data(), c.data(), 6, 7, 10).ok());
  // Exact equality holds because linear_f32 without a bias sets up the same product with the same
  // sizes and strides.
  EXPECT_EQ(c, ops::linear_f32(xc, w)->to_vector());
  Tensor wt = *w.transpose(0, 1)->contiguous();
  ASSERT_TRUE(ops::sgemm_nn(xc.data(), wt.data(), c.data(), 6, 7, 10).ok());
  // Here the weight is laid out the other way and another kernel runs, so rounding may differ and
  // a tolerance is used.
  expect_near_all(c, naive_matmul(xc, w, true, 1, 6, 7, 10), kTol, "sgemm_nn");
}

// ---------------------------------------------------------------- convolutions

std::vector<double> naive_conv1d(const Tensor& x, const Tensor& w, const Tensor& bias, int64_t stride,
                                 int64_t dil, int64_t groups) {
  const int64_t B = x.dim(0), cin = x.dim(1), T = x.dim(2), cout = w.dim(0), K = w.dim(2);
  // The kernel spans (K - 1) * dil + 1 samples, and the output counts the positions where it fits.
  // For T = 17, K = 3, dilation 2 and stride 2 this is 12 / 2 + 1 = 7.
  const int64_t tout = (T - (K - 1) * dil - 1) / stride + 1, cin_g = cin / groups, cout_g = cout / groups;
  std::vector<double> y(B * cout * tout);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t o = 0; o < cout; ++o)
      for (int64_t t = 0; t < tout; ++t) {
        double acc = bias.defined() ? at(bias, {o}) : 0.0;
        // Output channel o reads only the inputs of its own group. With 4 inputs, 6 outputs and 2
        // groups, channel 4 is in group 1 and reads input channels 2 and 3.
        const int64_t g = o / cout_g;
        for (int64_t c = 0; c < cin_g; ++c)
          for (int64_t j = 0; j < K; ++j)
            acc += double(at(w, {o, c, j})) * at(x, {b, g * cin_g + c, t * stride + j * dil});
        y[(b * cout + o) * tout + t] = acc;
      }
  return y;
}

std::vector<double> naive_conv_tr(const Tensor& x, const Tensor& w, const Tensor& bias, int64_t stride,
                                  int64_t groups) {
  const int64_t B = x.dim(0), cin = x.dim(1), T = x.dim(2), cout_g = w.dim(1), K = w.dim(2);
  // The last frame starts at (T - 1) * stride and adds K samples: 4 frames with stride 2 and K = 4
  // give 10.
  const int64_t cout = cout_g * groups, L = (T - 1) * stride + K, cin_g = cin / groups;
  std::vector<double> y(B * cout * L, 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t c = 0; c < cin; ++c)
      for (int64_t op = 0; op < cout_g; ++op)
        for (int64_t t = 0; t < T; ++t)
          for (int64_t j = 0; j < K; ++j) {
            // Works by scattering: each input sample adds a scaled kernel starting at t * stride,
            // and neighbours overlap when the stride is below K. The buffer must therefore start
            // at zero.
            const int64_t o = (c / cin_g) * cout_g + op;
            y[(b * cout + o) * L + t * stride + j] += double(at(x, {b, c, t})) * at(w, {c, op, j});
          }
  // Added after the scatter so that each output sample receives the bias once, however many frames
  // contributed to it.
  if (bias.defined())
    for (int64_t b = 0; b < B; ++b)
      for (int64_t o = 0; o < cout; ++o)
        for (int64_t t = 0; t < L; ++t) y[(b * cout + o) * L + t] += at(bias, {o});
  return y;
}

TEST(OpsConv, Conv1dGroupsStrideDilation) {
  struct Case { int64_t B, cin, cout, T, K, stride, dil, groups; bool bias, strided_x; };
  // Among the cases are one group per channel, a kernel of length 1, a kernel as long as the input
  // (one output sample), a stride larger than the kernel, and a single output channel.
  const Case cases[] = {
      {1, 3, 5, 10, 3, 1, 1, 1, true, false},   {2, 4, 6, 17, 3, 2, 2, 2, true, false},
      {1, 6, 6, 9, 4, 1, 1, 6, false, true},    {2, 8, 16, 40, 7, 1, 1, 1, true, true},
      {1, 16, 8, 33, 1, 1, 1, 1, true, false},  {1, 4, 8, 20, 4, 2, 1, 1, false, false},
      {1, 12, 12, 31, 3, 3, 3, 3, true, false}, {1, 3, 2, 5, 5, 1, 1, 1, true, false},
      {2, 8, 8, 6, 3, 1, 1, 1, true, true},     {1, 16, 12, 9, 2, 3, 2, 2, false, false},
      {1, 16, 1, 40, 7, 1, 1, 1, true, true},
  };
  for (const Case& c : cases) {
    Tensor x = random_tensor({c.B, c.cin, c.T}, 31);
    // Builds the signal with channels last, cuts a window from the middle and transposes it.
    // Neighbouring time steps then lie cin floats apart and the data does not start at the
    // beginning of its storage.
    if (c.strided_x) x = random_tensor({c.B, c.T + 3, c.cin}, 32).narrow(1, 1, c.T)->transpose(1, 2).value();

    Tensor w = random_tensor({c.cout, c.cin / c.groups, c.K}, 33);
    Tensor b = c.bias ? random_tensor({c.cout}, 34) : Tensor();
    auto y = ops::conv1d(x, w, b, c.stride, c.dil, c.groups);
    ASSERT_TRUE(y.ok()) << error_text(y);
    const int64_t tout = (c.T - (c.K - 1) * c.dil - 1) / c.stride + 1;
    EXPECT_EQ(y->shape(), (Shape{c.B, c.cout, tout}));
    expect_near_all(y->to_vector(), naive_conv1d(x, w, b, c.stride, c.dil, c.groups), 1e-5, "conv1d");
  }
  Tensor x = random_tensor({1, 4, 10}, 1);
  struct Bad { Tensor w, b; int64_t stride, dil, groups; std::string msg; };
  // Each entry names the message expected for its arguments. In the fifth, a kernel of 6 with
  // dilation 2 spans 11 samples, one more than the input has.
  const Bad bad[] = {
      {random_tensor({6, 2, 3}, 1), Tensor(), 1, 1, 3, "in_channels (4) must be divisible by groups (3)"},
      {random_tensor({5, 2, 3}, 1), Tensor(), 1, 1, 2, "out_channels (5) must be divisible by groups (2)"},
      {random_tensor({6, 4, 3}, 1), Tensor(), 1, 1, 2, "kernel in_channels/groups mismatch: expected 2, got 4"},
      {random_tensor({6, 4, 3}, 1), random_tensor({5}, 1), 1, 1, 1, "bias shape mismatch: expected [6], got [5]"},
      {random_tensor({6, 4, 6}, 1), Tensor(), 1, 2, 1, "conv input of length 10 is shorter than its kernel"},
      {random_tensor({6, 4, 3}, 1), Tensor(), 0, 1, 1, "stride"},
      {random_tensor({6, 4, 3}, 1), Tensor(), 1, 0, 1, "dilation"},
      {random_tensor({6, 4, 3}, 1), Tensor(), 1, 1, 0, "groups"},
  };
  for (const Bad& c : bad) {
    auto r = ops::conv1d(x, c.w, c.b, c.stride, c.dil, c.groups);
    // Searching for a part of the text leaves room for a longer message, and prints both strings
    // when they disagree.
    EXPECT_NE(error_text(r).find(c.msg), std::string::npos) << c.msg << " / " << error_text(r);
  }
  EXPECT_FALSE(ops::conv1d(random_tensor({4, 10}, 1), random_tensor({6, 4, 3}, 1), Tensor(), 1, 1, 1).ok());
}

TEST(OpsConv, ConvTranspose1dGroupsStride) {
  struct Case { int64_t B, cin, cout, T, K, stride, groups; bool bias; };
  // Includes overlapping frames, frames that just touch (K equal to the stride), one group per
  // channel, and a single frame whose stride exceeds the kernel, where the output is simply K
  // samples long.
  const Case cases[] = {
      {1, 3, 5, 4, 4, 2, 1, true},     {2, 8, 4, 5, 16, 8, 1, true},   {1, 6, 6, 7, 4, 2, 6, false},
      {1, 16, 8, 9, 12, 6, 2, true},   {1, 4, 2, 1, 3, 5, 1, true},    {1, 8, 8, 6, 2, 2, 1, false},
      {2, 32, 16, 3, 10, 5, 1, true},
  };
  for (const Case& c : cases) {
    Tensor x = random_tensor({c.B, c.cin, c.T}, 41);
    Tensor w = random_tensor({c.cin, c.cout / c.groups, c.K}, 42);
    Tensor b = c.bias ? random_tensor({c.cout}, 43) : Tensor();
    auto y = ops::conv_transpose1d(x, w, b, c.stride, c.groups);
    ASSERT_TRUE(y.ok()) << error_text(y);
    EXPECT_EQ(y->shape(), (Shape{c.B, c.cout, (c.T - 1) * c.stride + c.K}));
    expect_near_all(y->to_vector(), naive_conv_tr(x, w, b, c.stride, c.groups), 1e-5, "conv_tr");
  }
  {
    // One frame cut out of a longer signal: its channels are not adjacent.
    Tensor signal = random_tensor({1, 64, 5}, 44);
    Tensor w = random_tensor({64, 8, 4}, 45);
    // Takes time step 3 alone, so consecutive channels are 5 floats apart. Code that assumes a
    // one-sample signal is dense would read other time steps.
    auto frame = signal.narrow(2, 3, 1);
    ASSERT_TRUE(frame.ok());
    auto y = ops::conv_transpose1d(*frame, w, Tensor(), 2, 1);
    ASSERT_TRUE(y.ok()) << error_text(y);
    expect_near_all(y->to_vector(), naive_conv_tr(*frame->contiguous(), w, Tensor(), 2, 1), 1e-5,
                    "conv_tr of a strided frame");
  }
  Tensor x = random_tensor({1, 4, 10}, 1);
  EXPECT_EQ(error_text(ops::conv_transpose1d(x, random_tensor({4, 2, 3}, 1), Tensor(), 2, 3)),
            "in_channels (4) must be divisible by groups (3)");
  EXPECT_EQ(error_text(ops::conv_transpose1d(x, random_tensor({3, 2, 3}, 1), Tensor(), 2, 1)),
            "kernel in_channels mismatch: expected 4, got 3");
  // The weight holds outputs per group, so 2 groups of 2 need a bias of 4.
  EXPECT_EQ(error_text(ops::conv_transpose1d(x, random_tensor({4, 2, 3}, 1), random_tensor({2}, 1), 2, 2)),
            "bias shape mismatch: expected [4], got [2]");
  EXPECT_FALSE(ops::conv_transpose1d(random_tensor({1, 4, 0}, 1), random_tensor({4, 2, 3}, 1), Tensor(), 2, 1).ok());
}

// ---------------------------------------------------------------- attention

// Tables as the engine builds them: angle inv[i] · (start + t).
void rope_tables(int64_t d, int64_t start, int64_t count, Tensor* cos, Tensor* sin) {
  // One column per rotated pair. For d = 8 the four frequencies are 1, 0.1, 0.01 and 0.001, so
  // position 1 turns the first pair by 1 radian.
  const int64_t n = d / 2;
  std::vector<float> c, s;
  for (int64_t t = 0; t < count; ++t)
    for (int64_t i = 0; i < n; ++i) {
      float a = (1.0f / std::pow(10000.0f, float(i) / float(n))) * float(start + t);
      c.push_back(std::cos(a));
      s.push_back(std::sin(a));
    }
  *cos = make({count, n}, c);
  *sin = make({count, n}, s);
}

TEST(OpsAttention, RopeRotatesInterleavedPairs) {
  Tensor cos, sin;
  rope_tables(8, 0, 3, &cos, &sin);
  Tensor x = random_tensor({2, 3, 2, 8}, 51);  // (B, T, H, D)
  auto y = ops::rope_interleaved(x, cos, sin, 1);
  ASSERT_TRUE(y.ok());
  // Position 0 is unchanged; position 1 turns the first pair by 1 radian.
  for (int64_t i = 0; i < 16; ++i) EXPECT_EQ(at(*y, {1, 0, i / 8, i % 8}), at(x, {1, 0, i / 8, i % 8}));
  const float x0 = at(x, {0, 1, 1, 0}), x1 = at(x, {0, 1, 1, 1});
  // Elements 0 and 1 form one pair, rotated as a point in the plane; the axis argument 1 says
  // which axis of x counts positions.
  EXPECT_NEAR(at(*y, {0, 1, 1, 0}), x0 * std::cos(1.0) - x1 * std::sin(1.0), 1e-6);
  EXPECT_NEAR(at(*y, {0, 1, 1, 1}), x0 * std::sin(1.0) + x1 * std::cos(1.0), 1e-6);
  // The same rotation on a (B, H, T, D) layout, and one step at a time with
  // tables that start later.
  auto yh = ops::rope_interleaved(*x.transpose(1, 2), cos, sin, -2);
  // Swapping the axes must not change a single bit, as the arithmetic per pair is the same. In the
  // transposed layout, -2 is the time axis.
  EXPECT_EQ(yh->to_vector(), y->transpose(1, 2)->to_vector());
  for (int64_t t = 0; t < 3; ++t) {
    Tensor c1, s1;
    rope_tables(8, t, 1, &c1, &s1);
    auto step = ops::rope_interleaved(*x.narrow(1, t, 1), c1, s1, 1);
    // The last argument picks the first table row, so one step reads row t of the full tables and
    // must reproduce the whole run exactly. The version with rebuilt tables is held to a small
    // tolerance.
    auto offset = ops::rope_interleaved(*x.narrow(1, t, 1), cos, sin, 1, t);
    const std::vector<float> whole = y->narrow(1, t, 1)->to_vector();
    expect_near_all(step->to_vector(), std::vector<double>(whole.begin(), whole.end()), 1e-6, "step");
    EXPECT_EQ(offset->to_vector(), y->narrow(1, t, 1)->to_vector());
  }
  EXPECT_NE(error_text(ops::rope_interleaved(random_tensor({1, 3, 2, 7}, 1), cos, sin, 1)).find("odd"),
            std::string::npos);
  EXPECT_FALSE(ops::rope_interleaved(random_tensor({1, 4, 2, 8}, 1), cos, sin, 1).ok());  // too few rows
  // Three steps starting at row 1 would need four table rows, and there are three.
  EXPECT_FALSE(ops::rope_interleaved(x, cos, sin, 1, 1).ok());
  // Width 6 means 3 pairs, but the tables have 4 columns.
  EXPECT_FALSE(ops::rope_interleaved(random_tensor({1, 3, 2, 6}, 1), cos, sin, 1).ok());  // width
  EXPECT_FALSE(ops::rope_interleaved(x, cos, sin, 3).ok());
}

// softmax(scale q·k + mask) v per head, in double, with GQA.
std::vector<double> naive_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& mask,
                                    float scale) {
  const int64_t B = q.dim(0), H = q.dim(2), D = q.dim(3), P = k.dim(1), G = k.dim(2);
  std::vector<double> out(B * H * D, 0.0);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h) {
      // Several query heads share one key and value group: with H = 8 and G = 2, heads 0 to 3 use
      // group 0 and heads 4 to 7 use group 1.
      const int64_t g = h / (H / G);
      std::vector<double> s(P);
      double mx = -INFINITY;
      for (int64_t p = 0; p < P; ++p) {
        double acc = 0;
        for (int64_t i = 0; i < D; ++i) acc += double(at(q, {b, 0, h, i})) * at(k, {b, p, g, i});
        // The mask is added to the scaled score, so -infinity hides a position. Broadcasting lets
        // a mask of just P values serve all batches and heads.
        s[p] = acc * scale + (mask.defined() ? at(*mask.broadcast_to({B, H, 1, P}), {b, h, 0, p}) : 0.0);
        mx = std::max(mx, s[p]);
      }
      // With every position hidden, subtracting the maximum would give NaN. Skipping leaves the
      // zeros that out was filled with.
      if (mx == -INFINITY) continue;
      double z = 0;
      // Replaces each score by its exponential while summing them. Subtracting the maximum first
      // keeps the largest term at 1.
      for (double& e : s) z += (e = std::exp(e - mx));
      for (int64_t p = 0; p < P; ++p)
        for (int64_t i = 0; i < D; ++i) out[(b * H + h) * D + i] += s[p] / z * at(v, {b, p, g, i});
    }
  return out;
}

TEST(OpsAttention, SingleQueryOverBufferViews) {
  struct Case { int64_t B, H, G, D, P; bool mask; };
  // Ranges from one group per head to a single shared group, and includes a lone key position and
  // a width of 7.
  const Case cases[] = {{1, 4, 4, 8, 5, false}, {2, 8, 2, 16, 9, true}, {1, 16, 4, 64, 1, false},
                        {1, 2, 1, 7, 33, true}};
  for (const Case& c : cases) {
    // Keys and values live in a larger (B, budget, G, D) buffer; only the
    // first P positions are filled and read.
    Tensor kbuf = random_tensor({c.B, c.P + 4, c.G, c.D}, 61), vbuf = random_tensor({c.B, c.P + 4, c.G, c.D}, 62);
    Tensor k = *kbuf.narrow(1, 0, c.P), v = *vbuf.narrow(1, 0, c.P);
    Tensor q = random_tensor({c.B, 1, c.H, c.D}, 63);
    Tensor mask = c.mask ? random_tensor({c.P}, 64) : Tensor();
    const float scale = 1.0f / std::sqrt(float(c.D));
    auto o = ops::attention_single_query(q, k, v, mask, scale);
    ASSERT_TRUE(o.ok()) << error_text(o);
    EXPECT_EQ(o->shape(), (Shape{c.B, 1, c.H * c.D}));
    expect_near_all(o->to_vector(), naive_attention(q, k, v, mask, scale), 1e-5, "attention");
  }
  Tensor q = random_tensor({1, 1, 2, 4}, 1), k = random_tensor({1, 3, 1, 4}, 2);
  // A head that sees nothing gets zeros.
  auto hidden = ops::attention_single_query(q, k, k, make({1, 2, 1, 3}, {0, -kInf, 0, -kInf, -kInf, -kInf}), 1.0f);
  ASSERT_TRUE(hidden.ok());
  // The mask hides all three positions from the second head, whose 4 values follow those of the
  // first in the flattened output.
  for (int i = 4; i < 8; ++i) EXPECT_EQ(hidden->to_vector()[i], 0.0f);
  // The first head still sees two positions; this catches a result that is zero throughout.
  EXPECT_NE(hidden->to_vector()[0], 0.0f);
  // Three heads cannot be shared out evenly over two groups.
  EXPECT_FALSE(ops::attention_single_query(random_tensor({1, 1, 3, 4}, 1), random_tensor({1, 3, 2, 4}, 1),
                                           random_tensor({1, 3, 2, 4}, 1), Tensor(), 1.0f).ok());
  // The remaining calls each break one rule: two query steps instead of one, two value positions
  // for three keys, and a mask of 4 for 3 positions.
  EXPECT_FALSE(ops::attention_single_query(random_tensor({1, 2, 2, 4}, 1), k, k, Tensor(), 1.0f).ok());
  EXPECT_FALSE(ops::attention_single_query(q, k, random_tensor({1, 2, 1, 4}, 1), Tensor(), 1.0f).ok());
  EXPECT_FALSE(ops::attention_single_query(q, k, k, random_tensor({4}, 1), 1.0f).ok());
}

}  // namespace
}  // namespace tensor

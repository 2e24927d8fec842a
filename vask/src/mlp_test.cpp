/*
 * Checks the flow network against a second, plain implementation written as loops over row-major
 * vectors. Synthetic weights are put into a TestWeights store, loaded through the real loaders,
 * and read back by name by the ref_ functions, so both sides compute from the same numbers.
 * Comparisons with the reference allow a tolerance, because the two sum and round differently.
 * Comparisons between two routes through the network itself, such as precomputed against direct
 * modulation, demand identical bits. Further tests cover the order in which loading fails, inputs
 * of the wrong shape, and rows that are zero, constant or one value long.
 */
#include "vask/src/mlp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor/cpu.h"
#include "vask/src/flow_weights_test_util.h"

namespace vask {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using testing::TestWeights;

// The result is dereferenced even after a failed expectation, so the number of values must match
// the shape.
Tensor make(const Shape& shape, std::vector<float> v) {
  auto t = Tensor::from_data(shape, v);
  EXPECT_TRUE(t.ok());
  return *t;
}

// The tolerance is absolute near zero and relative for large values. With tol = 1e-4, a wanted 0
// allows 0.0001 and a wanted 99 allows 0.01.
void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "at " << i;
}

// Comparing bytes is stricter than == in that it tells -0 from +0, and it accepts two NaNs of the
// same pattern, which == would reject.
void expect_bits_equal(const Tensor& a, const Tensor& b) {
  ASSERT_EQ(a.shape(), b.shape());
  const std::vector<float> va = a.to_vector(), vb = b.to_vector();
  for (size_t i = 0; i < va.size(); ++i)
    ASSERT_EQ(std::memcmp(&va[i], &vb[i], sizeof(float)), 0) << "at " << i << ": " << va[i]
                                                              << " vs " << vb[i];
}

// ---- plain reference computations over row-major vectors ----

std::vector<float> ref_linear(const std::vector<float>& x, int64_t rows, const TestWeights& w,
                              const std::string& p, int64_t in, int64_t out) {
  // Weights are stored (out, in), so output o reads the run starting at o · in. A layer without a
  // stored bias counts as having a zero one. Sums run in double and are rounded once, at the end.
  const std::vector<float>& wt = w.values(p + ".weight");
  const std::vector<float>* b = w.has(p + ".bias") ? &w.values(p + ".bias") : nullptr;
  std::vector<float> y(static_cast<size_t>(rows * out));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t o = 0; o < out; ++o) {
      double acc = b ? (*b)[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) acc += double(x[r * in + i]) * wt[o * in + i];
      y[r * out + o] = static_cast<float>(acc);
    }
  return y;
}

// The same as v · sigmoid(v), written as one division.
float silu(float v) { return v / (1.0f + std::exp(-v)); }

std::vector<float> silu_all(std::vector<float> v) {
  for (float& x : v) x = silu(x);
  return v;
}

// Normalises each row of n values with the biased variance, dividing by n. The embedder's norm
// differs: it divides by n - 1 under kRmsVar. Weight and bias go together: b is read whenever w is
// given, and passing null for both gives the norm without learned parameters.
std::vector<float> ref_layer_norm(const std::vector<float>& x, int64_t n, float eps,
                                  const std::vector<float>* w, const std::vector<float>* b) {
  std::vector<float> y(x.size());
  for (size_t r = 0; r < x.size() / n; ++r) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[r * n + i];
    mean /= n;
    for (int64_t i = 0; i < n; ++i) var += (x[r * n + i] - mean) * (x[r * n + i] - mean);
    var /= n;
    for (int64_t i = 0; i < n; ++i) {
      double v = (x[r * n + i] - mean) / std::sqrt(var + eps);
      if (w) v = v * (*w)[i] + (*b)[i];
      y[r * n + i] = static_cast<float>(v);
    }
  }
  return y;
}

// Recomputes the embedder from the stored tensors: features, two linear layers with SiLU between
// them, then the norm with its gain. Returns the rows one after another, c values each.
std::vector<float> ref_embedder(const TestWeights& w, const std::string& p, int64_t c,
                                TimeRmsNorm norm, const std::vector<float>& times) {
  const std::vector<float>& freqs = w.values(p + ".freqs");
  const int64_t rows = static_cast<int64_t>(times.size());
  std::vector<float> feat(static_cast<size_t>(rows * 256));
  for (int64_t r = 0; r < rows; ++r)
    for (int k = 0; k < 128; ++k) {
      // Each row has 256 features: the cosine of frequency k at position k and its sine at 128 +
      // k, so frequency 3 fills positions 3 and 131.
      feat[r * 256 + k] = std::cos(times[r] * freqs[k]);
      feat[r * 256 + 128 + k] = std::sin(times[r] * freqs[k]);
    }
  std::vector<float> h = silu_all(ref_linear(feat, rows, w, p + ".mlp.0", 256, c));
  h = ref_linear(h, rows, w, p + ".mlp.2", c, c);
  const std::vector<float>& alpha = w.values(p + ".mlp.3.alpha");
  for (int64_t r = 0; r < rows; ++r) {
    double mean = 0, q = 0;
    for (int64_t j = 0; j < c; ++j) mean += h[r * c + j];
    mean /= c;
    for (int64_t j = 0; j < c; ++j) {
      // Subtracting the mean affects only q; the row scaled further down is still the uncentred h.
      const double v = h[r * c + j] - (norm == TimeRmsNorm::kRmsVar ? mean : 0.0);
      q += v * v;
    }
    // The divisor follows the norm: c - 1 for the unbiased variance, c for the mean square.
    q /= norm == TimeRmsNorm::kRmsVar ? c - 1 : c;
    for (int64_t j = 0; j < c; ++j)
      h[r * c + j] = static_cast<float>(h[r * c + j] / std::sqrt(q + 1e-5) * alpha[j]);
  }
  return h;
}

// The flow network's forward pass, B rows.
std::vector<float> ref_flow_net(const TestWeights& w, const std::string& p, int64_t in, int64_t c,
                                int64_t out, int64_t cond_dim, int64_t blocks,
                                const std::vector<float>& cond, const std::vector<float>* t,
                                const std::vector<float>& x0, int64_t rows) {
  // The projected input x is carried through the blocks, while the condition y only feeds the
  // modulation layers.
  std::vector<float> x = ref_linear(x0, rows, w, p + ".input_proj", in, c);
  std::vector<float> y = ref_linear(cond, rows, w, p + ".cond_embed", cond_dim, c);
  // t is one row of c values shared by all rows of y, hence the modulo: with c = 8, element 19
  // (row 2, column 3) gets t[3]. A null t leaves the condition as it is.
  if (t)
    for (size_t i = 0; i < y.size(); ++i) y[i] += (*t)[i % c];
  const std::vector<float> a = silu_all(y);
  // The stride `width` is the size of one modulation row, 3c in a block and 2c in the final layer;
  // shift_at and scale_at are offsets inside that row.
  auto modulated = [&](const std::vector<float>& h, const std::vector<float>& m, int64_t width,
                       int64_t shift_at, int64_t scale_at) {
    std::vector<float> out(h.size());
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < c; ++j)
        out[r * c + j] = h[r * c + j] * (1.0f + m[r * width + scale_at + j]) +
                         m[r * width + shift_at + j];
    return out;
  };
  for (int64_t b = 0; b < blocks; ++b) {
    const std::string bp = p + ".res_blocks." + std::to_string(b);
    const std::vector<float> m = ref_linear(a, rows, w, bp + ".adaLN_modulation.1", c, 3 * c);
    std::vector<float> h = ref_layer_norm(x, c, 1e-6f, &w.values(bp + ".in_ln.weight"),
                                          &w.values(bp + ".in_ln.bias"));
    // Shift begins at 0 and scale at c; the gate at 2c is used below, once the branch has been
    // computed.
    h = modulated(h, m, 3 * c, 0, c);
    h = ref_linear(silu_all(ref_linear(h, rows, w, bp + ".mlp.0", c, c)), rows, w, bp + ".mlp.2",
                   c, c);
    // Adds the gated branch to x in place, so the next block starts from the updated x.
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < c; ++j) x[r * c + j] += m[r * 3 * c + 2 * c + j] * h[r * c + j];
  }
  const std::vector<float> m =
      ref_linear(a, rows, w, p + ".final_layer.adaLN_modulation.1", c, 2 * c);
  // Null weight and bias stand for the ones and zeros that the loaded network builds for its final
  // norm.
  std::vector<float> h = modulated(ref_layer_norm(x, c, 1e-6f, nullptr, nullptr), m, 2 * c, 0, c);
  return ref_linear(h, rows, w, p + ".final_layer.linear", c, out);
}

// ---- timestep embedder ----

TEST(TimestepEmbedder, ForwardFollowsTheDefinitionRowByRow) {
  // Both norms run on the same kind of weights, since they differ only in how q is computed.
  for (TimeRmsNorm norm : {TimeRmsNorm::kRms, TimeRmsNorm::kRmsVar}) {
    TestWeights w;
    testing::add_timestep_embedder(w, "te", 8);
    WeightPath root = w.open();
    auto e = TimestepEmbedder::load(root.pp("te"), 8, norm);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    // Time 0 is the corner where every cosine is 1 and every sine 0.
    const std::vector<float> times = {0.0f, 0.37f, 1.0f};
    auto y = e->forward(make({3, 1}, times));
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (Shape{3, 8}));
    expect_near_all(y->to_vector(), ref_embedder(w, "te", 8, norm, times), 1e-4f);
    // A row depends only on its own time.
    auto one = e->forward(make({1, 1}, {0.37f}));
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->shape(), (Shape{1, 8}));
    // Row 1 of the three-row result belongs to time 0.37. Its bits must match those of the
    // single-row run, so batching may not alter a row even in its last digit.
    expect_bits_equal(*one, *y->narrow(0, 1, 1));
  }
}

// Calls normalize() directly, with gains and rows small enough to work out by hand. For (1, 3), q
// is 10 / 2 = 5 as a mean square and 2 / 1 = 2 as an unbiased variance. The constant row (5, 5)
// has variance 0, so just the epsilon remains under the root; a centred row would have come out as
// zeros.
TEST(TimestepEmbedder, NormalizeCases) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    TimeRmsNorm norm;
    std::vector<float> alpha, row, want;  // want NaN: not finite
  } cases[] = {
      {"rms of zeros", TimeRmsNorm::kRms, {1, 1}, {0, 0}, {0, 0}},
      {"rms of (1, 3)", TimeRmsNorm::kRms, {1, 1}, {1, 3},
       {1 / std::sqrt(5 + 1e-5f), 3 / std::sqrt(5 + 1e-5f)}},
      {"rms_var of (1, 3)", TimeRmsNorm::kRmsVar, {1, 1}, {1, 3},
       {1 / std::sqrt(2 + 1e-5f), 3 / std::sqrt(2 + 1e-5f)}},
      {"rms_var of a constant row is not centred", TimeRmsNorm::kRmsVar, {2, 3}, {5, 5},
       {5 / std::sqrt(1e-5f) * 2, 5 / std::sqrt(1e-5f) * 3}},
      {"rms_var of one channel", TimeRmsNorm::kRmsVar, {1}, {2}, {nan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<int64_t>(c.alpha.size());
    TestWeights w;
    testing::add_timestep_embedder(w, "te", n);
    // Replaces the generated gain with the case's own, so the expected values depend on nothing
    // random.
    w.set("te.mlp.3.alpha", {n}, c.alpha);
    WeightPath root = w.open();
    auto e = TimestepEmbedder::load(root.pp("te"), static_cast<uint64_t>(n), c.norm);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    // Two identical rows under a leading axis: each row on its own.
    std::vector<float> rows = c.row;
    rows.insert(rows.end(), c.row.begin(), c.row.end());
    auto y = e->normalize(make({2, 1, n}, rows));
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (Shape{2, 1, n}));
    const std::vector<float> got = y->to_vector();
    for (size_t i = 0; i < got.size(); ++i) {
      // The wanted row repeats for both copies of the input row, so the index wraps at its length.
      const float want = c.want[i % c.want.size()];
      if (std::isnan(want)) {
        // With one channel the variance is 0 times 1/0, which is NaN. The test asks only for a
        // value that is not finite, as NaN cannot be compared by distance.
        EXPECT_FALSE(std::isfinite(got[i]));
      } else {
        EXPECT_NEAR(got[i], want, 1e-5f * (1 + std::fabs(want)));
      }
    }
  }
}

// ---- flow network ----

constexpr int64_t kIn = 3, kC = 8, kOut = 3, kCond = 5;

// Keeps the weights next to the network loaded from them, because the reference computation looks
// tensors up by name after loading.
struct Net {
  TestWeights w;
  SimpleMLPAdaLN net;
};

// A failed load is recorded as a test failure and leaves `net` default-constructed, with no blocks
// and no embedders. The pointer returned is never null.
std::unique_ptr<Net> make_net(int64_t blocks, int64_t embedders,
                              TimeRmsNorm norm = TimeRmsNorm::kRmsVar) {
  auto n = std::make_unique<Net>();
  testing::add_flow_net(n->w, "fn", kIn, kC, kOut, kCond, blocks, embedders);
  WeightPath root = n->w.open();
  auto net = SimpleMLPAdaLN::load(root.pp("fn"), kIn, kC, kOut, kCond, blocks, embedders, norm);
  EXPECT_TRUE(net.ok()) << net.error().to_string();
  if (net.ok()) n->net = *net;
  return n;
}

TEST(SimpleMLPAdaLN, TimeEmbeddingIsTheMeanOverTheLoadedEmbedders) {
  auto n = make_net(1, 2);
  const Tensor s = make({1, 1}, {0.25f}), t = make({1, 1}, {0.5f});
  auto e0 = n->net.time_embed()[0].forward(s);
  auto e1 = n->net.time_embed()[1].forward(t);
  ASSERT_TRUE(e0.ok() && e1.ok());
  const std::vector<float> v0 = e0->to_vector(), v1 = e1->to_vector();
  std::vector<float> pair(v0.size()), single(v0.size());
  for (size_t i = 0; i < v0.size(); ++i) {
    // Follows the network's own steps, add and then multiply by 1/2, so the results below can be
    // compared exactly instead of within a tolerance.
    pair[i] = (v0[i] + v1[i]) * 0.5f;
    single[i] = v0[i] * 0.5f;  // the divisor stays the loaded count
  }
  const Tensor two[] = {s, t};
  // The third time has no embedder to go to and must not change the result.
  const Tensor three[] = {s, t, make({1, 1}, {0.9f})};
  auto a = n->net.time_embedding(two);
  auto b = n->net.time_embedding(three);
  auto c = n->net.time_embedding(std::span<const Tensor>(two, 1));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->shape(), (Shape{1, kC}));
  EXPECT_EQ(a->to_vector(), pair);
  EXPECT_EQ(b->to_vector(), pair);
  EXPECT_EQ(c->to_vector(), single);

  // Both ways of having nothing to embed must give an error: no times, and a network loaded with
  // no embedders.
  EXPECT_FALSE(n->net.time_embedding({}).ok());
  auto none = make_net(1, 0);
  EXPECT_FALSE(none->net.time_embedding(two).ok());
}

TEST(SimpleMLPAdaLN, ForwardFollowsTheDefinition) {
  auto n = make_net(2, 2);
  const int64_t rows = 3;
  const std::vector<float> cond = testing::random_values(rows * kCond, 1, 1.0f);
  const std::vector<float> x = testing::random_values(rows * kIn, 2, 1.0f);
  // One row of time values for three rows of condition, so this also exercises broadcasting in the
  // sum.
  const std::vector<float> t = testing::random_values(kC, 3, 1.0f);
  for (bool with_time : {true, false}) {
    SCOPED_TRACE(with_time ? "with a time embedding" : "without");
    // A default-constructed Tensor is undefined, which the network takes as no time input.
    auto y = n->net.forward(make({rows, kCond}, cond), with_time ? make({1, kC}, t) : Tensor(),
                            make({rows, kIn}, x));
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (Shape{rows, kOut}));
    expect_near_all(y->to_vector(),
                    ref_flow_net(n->w, "fn", kIn, kC, kOut, kCond, 2, cond, with_time ? &t : nullptr,
                                 x, rows),
                    1e-4f);
  }
  // Shapes that do not fit fail.
  const Tensor x1 = make({1, kIn}, std::vector<float>(x.begin(), x.begin() + kIn));
  // Each call gets one argument wrong by a single column while the others fit: first the
  // condition, then the time embedding, then x.
  EXPECT_FALSE(n->net.forward(make({1, kCond + 1}, std::vector<float>(kCond + 1)), Tensor(), x1).ok());
  EXPECT_FALSE(n->net.forward(make({1, kCond}, std::vector<float>(kCond)),
                              make({1, kC + 1}, std::vector<float>(kC + 1)), x1).ok());
  EXPECT_FALSE(n->net.forward(make({1, kCond}, std::vector<float>(kCond)), Tensor(),
                              make({1, kIn + 1}, std::vector<float>(kIn + 1))).ok());
}

// Zeroes the part of the modulation layer that produces the gate, then loads the same store twice,
// with zero blocks and with one. Both networks must agree.
TEST(SimpleMLPAdaLN, ClosedGateMakesABlockAnIdentityLikeNoBlocks) {
  TestWeights w;
  testing::add_flow_net(w, "fn", kIn, kC, kOut, kCond, 1, 0);
  std::vector<float> m = w.values("fn.res_blocks.0.adaLN_modulation.1.weight");
  std::vector<float> mb = w.values("fn.res_blocks.0.adaLN_modulation.1.bias");
  // The weight has 3C = 24 rows of 8 values. The gate's rows are 16 to 23, so they begin at
  // element 2 · 8 · 8 = 128; in the bias the gate begins at element 16.
  std::fill(m.begin() + 2 * kC * kC, m.end(), 0.0f);  // gate rows
  std::fill(mb.begin() + 2 * kC, mb.end(), 0.0f);
  w.set("fn.res_blocks.0.adaLN_modulation.1.weight", {3 * kC, kC}, m);
  w.set("fn.res_blocks.0.adaLN_modulation.1.bias", {3 * kC}, mb);
  WeightPath root = w.open();

  auto none = SimpleMLPAdaLN::load(root.pp("fn"), kIn, kC, kOut, kCond, 0, 0, TimeRmsNorm::kRms);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  // A load with zero blocks must not touch the block's tensors, so the store still lists them as
  // unused.
  const auto unused = w.store().unused_names();
  EXPECT_NE(std::find(unused.begin(), unused.end(), "fn.res_blocks.0.mlp.0.weight"), unused.end());
  auto one = SimpleMLPAdaLN::load(root.pp("fn"), kIn, kC, kOut, kCond, 1, 0, TimeRmsNorm::kRms);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  // The second load asks for the block as well, after which nothing in the store is left unread.
  EXPECT_TRUE(w.store().unused_names().empty());

  const Tensor cond = make({2, kCond}, testing::random_values(2 * kCond, 4, 1.0f));
  const Tensor x = make({2, kIn}, testing::random_values(2 * kIn, 5, 1.0f));
  auto a = none->forward(cond, Tensor(), x);
  auto b = one->forward(cond, Tensor(), x);
  ASSERT_TRUE(a.ok() && b.ok());
  // A finite branch times a zero gate is a zero, and adding it leaves a nonzero x unchanged to the
  // last bit, so no tolerance is needed.
  expect_bits_equal(*a, *b);
}

// Most cases damage two tensors at once and expect the message to name the one fetched first. In
// the third, the missing final weight comes after block 1's misshapen bias, so the bias is
// reported.
TEST(SimpleMLPAdaLN, LoadFailsAtTheFirstBadTensorInOrder) {
  struct Case {
    std::vector<std::string> remove;
    std::string reshape;  // a tensor given one element more
    std::string message;
  } cases[] = {
      {{"fn.time_embed.1.freqs", "fn.cond_embed.weight"}, "",
       "tensor 'fn.time_embed.1.freqs' not found"},
      {{"fn.cond_embed.bias", "fn.input_proj.weight"}, "", "tensor 'fn.cond_embed.bias' not found"},
      {{"fn.final_layer.linear.weight"}, "fn.res_blocks.1.mlp.2.bias",
       "shape mismatch for tensor 'fn.res_blocks.1.mlp.2.bias': expected [8], found [9]"},
      {{"fn.final_layer.adaLN_modulation.1.bias"}, "",
       "tensor 'fn.final_layer.adaLN_modulation.1.bias' not found"},
  };
  for (const Case& c : cases) {
    TestWeights w;
    testing::add_flow_net(w, "fn", kIn, kC, kOut, kCond, 2, 2);
    for (const std::string& r : c.remove) w.remove(r);
    // Gives the tensor 9 elements where the network expects kC = 8, matching the "[8], found [9]"
    // in the message.
    if (!c.reshape.empty()) w.add(c.reshape, {kC + 1});
    WeightPath root = w.open();
    auto net = SimpleMLPAdaLN::load(root.pp("fn"), kIn, kC, kOut, kCond, 2, 2, TimeRmsNorm::kRms);
    ASSERT_FALSE(net.ok());
    EXPECT_EQ(net.error().to_string(), c.message);
  }
}

TEST(Modulate, ScalesByOnePlusScaleThenShifts) {
  struct Case {
    float x, shift, scale, want;
  } cases[] = {{2.5f, 0, 0, 2.5f}, {2.5f, 0.75f, -1, 0.75f}, {2, 1, 0.5f, 4}, {-3, 0, 1, -6}};
  // In the second case a scale of -1 makes the factor 0, so only the shift 0.75 is left. Inputs
  // and results have exact binary forms, which is why EXPECT_EQ is enough.
  for (const Case& c : cases) {
    auto y = modulate(make({1, 1}, {c.x}), make({1}, {c.shift}), make({1}, {c.scale}));
    ASSERT_TRUE(y.ok());
    EXPECT_EQ(y->to_vector()[0], c.want) << c.x << " " << c.shift << " " << c.scale;
  }
  // Broadcasting: one shift and scale row for several rows of x.
  auto y = modulate(make({2, 2}, {1, 2, 3, 4}), make({1, 2}, {1, 1}), make({1, 2}, {1, 0}));
  ASSERT_TRUE(y.ok());
  // Scale (1, 0) gives the factors (2, 1), and the shift is 1 in both columns: 1 · 2 + 1 = 3, 2 ·
  // 1 + 1 = 3, 3 · 2 + 1 = 7, 4 · 1 + 1 = 5.
  EXPECT_EQ(y->to_vector(), (std::vector<float>{3, 3, 7, 5}));
}

// The modulations of many steps computed together give each step exactly the
// bits of its own forward pass, at every kernel level and batch size.
TEST(SimpleMLPAdaLN, PrecomputedModulationsGiveTheForwardPassBits) {
  auto n = make_net(2, 2);
  const tensor::KernelLevel saved = tensor::kernel_level();
  for (tensor::KernelLevel level : {tensor::KernelLevel::kReference, tensor::best_kernel_level()}) {
    tensor::set_kernel_level(level);
    for (int64_t rows : {1, 3}) {
      SCOPED_TRACE(std::to_string(rows) + " rows at " + tensor::kernel_level_name(level));
      const Tensor cond = make({rows, kCond}, testing::random_values(rows * kCond, 6, 1.0f));
      const Tensor x = make({rows, kIn}, testing::random_values(rows * kIn, 7, 1.0f));
      // Eleven steps do not fit into one stacked product. With 1 row each, they split into groups
      // of 8 and 3. With 3 rows each, they form five pairs and a last step alone, which takes the
      // path without concatenation. Step 4 has no time input and sits inside a group, so the mixed
      // case is covered too.
      std::vector<Tensor> ts;
      for (int i = 0; i < 11; ++i)
        ts.push_back(i == 4 ? Tensor() : make({1, kC}, testing::random_values(kC, 10 + i, 1.0f)));
      auto mods = n->net.modulations(cond, ts);
      ASSERT_TRUE(mods.ok()) << mods.error().to_string();
      ASSERT_EQ(mods->size(), ts.size());
      for (size_t i = 0; i < ts.size(); ++i) {
        auto a = n->net.forward_modulated((*mods)[i], x);
        // A direct pass computes its modulation as a group of one, so equal bits show that neither
        // stacking nor cutting changed a value.
        auto b = n->net.forward(cond, ts[i], x);
        ASSERT_TRUE(a.ok() && b.ok());
        expect_bits_equal(*a, *b);
      }
    }
  }
  // The level stays set after the loop, so the one found at the start is put back for whatever
  // runs next.
  tensor::set_kernel_level(saved);
}

}  // namespace
}  // namespace vask

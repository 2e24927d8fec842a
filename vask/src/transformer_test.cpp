/*
 * Checks that streaming a sequence in pieces gives the same output as computing it at once, for
 * both attention kinds, and covers masks, state copies, loading errors, quantised weights and the
 * projected stack. A Spec holds the sizes of one small stack; from it come the random weights, the
 * config handed to the loader and a plain double-precision computation of the expected output. The
 * numeric tests load the stack, feed the input through run_chunks in several splits, and compare
 * with that reference or with another run. Each test builds its own weights and states, so the
 * tests do not depend on their order.
 */
#include "vask/src/transformer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/weights.h"
#include "vask/src/weights_test_util.h"

namespace vask {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using tensor::WeightStore;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> noise(int64_t n, uint32_t seed, float amp, float center = 0.0f) {
  return testing::uniform_values(n, seed, amp, center, 7);
}

Tensor make(const Shape& shape, std::vector<float> v) {
  auto t = Tensor::from_data(shape, v);
  EXPECT_TRUE(t.ok());
  return *t;
}

using Weights = testing::WeightsFile;

// Sizes of one test stack. config_of, add_stack_weights and reference all read the same Spec, so
// the loaded stack, its stored weights and the expected result agree on every shape. The defaults
// give a head width of 16 / 4 = 4.
struct Spec {
  uint64_t d_model = 16;
  uint64_t heads = 4;
  uint64_t kv_heads = 4;  // flow only
  uint64_t attn_dim = 16;  // flow only
  uint64_t ff = 32;
  uint64_t layers = 2;
  bool flow = true;
  bool layer_scale = false;
  uint64_t context = 250;  // codec only
  Gelu gelu = Gelu::kErf;
  float max_period = 100.0f;

  // Total query width. The codec kind has no width of its own and splits d_model among its heads,
  // so attn_dim is ignored there.
  uint64_t width() const { return flow ? attn_dim : d_model; }
  // Key/value heads. For the codec kind each query head has its own, which makes the joint
  // projection three times the width: 16 + 2 * 4 * 4 = 48 rows for a width of 16.
  uint64_t groups() const { return flow ? kv_heads : heads; }
};

StreamingTransformerConfig config_of(const Spec& s) {
  StreamingTransformerConfig c;
  c.d_model = s.d_model;
  c.num_heads = s.heads;
  c.num_layers = s.layers;
  // The number itself has no effect on the loaded stack, since only the presence of the field is
  // read. The factors that are applied come from the stored scale tensors.
  if (s.layer_scale) c.layer_scale = 0.01;
  c.max_period = s.max_period;
  c.dim_feedforward = s.ff;
  if (!s.flow) c.context = s.context;
  // Setting this field is what selects flow attention; leaving it unset gives a codec stack of
  // width d_model.
  if (s.flow) c.flow_attention = FlowAttentionConfig{s.attn_dim, s.kv_heads};
  return c;
}

// The prefix has to end in a dot: "tf.", 0 and "norm1.bias" give "tf.layers.0.norm1.bias".
std::string layer_name(const std::string& prefix, uint64_t i, const std::string& leaf) {
  return prefix + "layers." + std::to_string(i) + "." + leaf;
}

// Writes random weights for every layer under the names the loader asks for. Matrix amplitudes are
// one over the square root of the input width, so a product keeps roughly the size of its input
// and outputs stay of order 1, which the absolute tolerance kRefTol counts on.
void add_stack_weights(Weights& w, const std::string& prefix, const Spec& s, uint32_t seed) {
  const auto dm = static_cast<int64_t>(s.d_model), ff = static_cast<int64_t>(s.ff);
  const auto wd = static_cast<int64_t>(s.width());
  // Rows of the joint projection: the queries, then one block of keys and one of values per
  // key/value head. With width 24, 4 heads and 2 groups the head width is 6 and this is 24 + 2 * 2
  // * 6 = 48.
  const int64_t rows = wd + 2 * static_cast<int64_t>(s.groups()) * (wd / static_cast<int64_t>(s.heads));
  for (uint64_t i = 0; i < s.layers; ++i) {
    // Each layer gets a range of 16 seeds, of which offsets 1 to 10 are used, so no two tensors of
    // a stack share a seed. A leaf added with an offset above 16 would collide with the next
    // layer.
    const uint32_t k = seed + static_cast<uint32_t>(i) * 16;
    auto add = [&](const std::string& leaf, const Shape& shape, std::vector<float> v) {
      w.set(layer_name(prefix, i, leaf), shape, std::move(v));
    };
    add("self_attn.in_proj.weight", {rows, dm}, noise(rows * dm, k + 1, 1.0f / std::sqrt(float(dm))));
    add("self_attn.out_proj.weight", {dm, wd}, noise(dm * wd, k + 2, 1.0f / std::sqrt(float(wd))));
    // Normalisation weights are centred on 1 and biases on 0, so the layer norms stay near their
    // neutral setting while still differing per channel.
    add("norm1.weight", {dm}, noise(dm, k + 3, 0.2f, 1.0f));
    add("norm1.bias", {dm}, noise(dm, k + 4, 0.1f));
    add("norm2.weight", {dm}, noise(dm, k + 5, 0.2f, 1.0f));
    add("norm2.bias", {dm}, noise(dm, k + 6, 0.1f));
    add("linear1.weight", {ff, dm}, noise(ff * dm, k + 7, 1.0f / std::sqrt(float(dm))));
    add("linear2.weight", {dm, ff}, noise(dm * ff, k + 8, 1.0f / std::sqrt(float(ff))));
    if (s.layer_scale) {
      add("layer_scale_1.scale", {dm}, noise(dm, k + 9, 0.5f, 0.6f));
      add("layer_scale_2.scale", {dm}, noise(dm, k + 10, 0.5f, 0.6f));
    }
  }
}

// The whole sequence x (B, N, d_model) at once, in double, straight from the
// definitions: causal attention for the flow kind, a window of `context`
// positions for the codec kind.
std::vector<double> reference(const Weights& w, const std::string& prefix, const Spec& s,
                              const std::vector<float>& xin, int64_t b, int64_t n) {
  // Works on a flat copy of the input where row bb * n + p is position p of batch entry bb. The
  // rows are the residual stream and are updated in place, layer after layer.
  const auto dm = static_cast<int64_t>(s.d_model), ff = static_cast<int64_t>(s.ff);
  const auto h = static_cast<int64_t>(s.heads), g = static_cast<int64_t>(s.groups());
  const auto wd = static_cast<int64_t>(s.width());
  // The head width d must be even, as rotation acts on pairs of values; half is the number of
  // pairs. Width 24 over 4 heads gives d = 6 and 3 pairs.
  const int64_t d = wd / h, rows = wd + 2 * g * d, half = d / 2;
  std::vector<double> x(xin.begin(), xin.end());
  // Multiplies a row-major (out, in) matrix by a vector, the layout in which the weights are
  // stored.
  auto matvec = [](const std::vector<float>& m, const double* v, int64_t out, int64_t in) {
    std::vector<double> y(out, 0.0);
    for (int64_t o = 0; o < out; ++o)
      for (int64_t i = 0; i < in; ++i) y[o] += m[o * in + i] * v[i];
    return y;
  };
  // Layer norm over one position: the variance divides by dm, not dm - 1, and the epsilon sits
  // inside the square root. Either detail done differently would shift every result.
  auto norm = [&](const double* v, const std::vector<float>& wt, const std::vector<float>& bs) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < dm; ++i) mean += v[i];
    mean /= dm;
    for (int64_t i = 0; i < dm; ++i) var += (v[i] - mean) * (v[i] - mean);
    var /= dm;
    std::vector<double> y(dm);
    for (int64_t i = 0; i < dm; ++i) y[i] = (v[i] - mean) / std::sqrt(var + 1e-5) * wt[i] + bs[i];
    return y;
  };
  // Rotary rotation of one head at position p: neighbours 2i and 2i + 1 form a pair turned by p *
  // max_period^(-i / half). With a head width of 4 and a period of 100 the two rates are 1 and
  // 0.1, so position 3 turns the pairs by 3 and 0.3 radians.
  auto rotate = [&](double* v, int64_t p) {
    for (int64_t i = 0; i < half; ++i) {
      const float inv = 1.0f / std::pow(s.max_period, float(i) / float(half));
      const double a = double(inv) * p, x0 = v[2 * i], x1 = v[2 * i + 1];
      v[2 * i] = x0 * std::cos(a) - x1 * std::sin(a);
      v[2 * i + 1] = x0 * std::sin(a) + x1 * std::cos(a);
    }
  };
  // Whether position p may attend to position j. The future is hidden for both kinds; the codec
  // kind also drops positions context or more steps back, so with a context of 3 position 5 sees
  // 3, 4 and 5.
  auto visible = [&](int64_t j, int64_t p) {
    return j <= p && (s.flow || p - j < static_cast<int64_t>(s.context));
  };
  for (uint64_t l = 0; l < s.layers; ++l) {
    auto at = [&](const std::string& leaf) -> const std::vector<float>& {
      return w.values(layer_name(prefix, l, leaf));
    };
    // Projections of all positions, each row laid out as queries, keys, values. They are computed
    // before any attention because the loop below overwrites x in place; keys computed later would
    // be built from rows that already carry this layer's output.
    std::vector<double> qkv(b * n * rows);
    for (int64_t r = 0; r < b * n; ++r) {
      auto y = norm(&x[r * dm], at("norm1.weight"), at("norm1.bias"));
      auto p = matvec(at("self_attn.in_proj.weight"), y.data(), rows, dm);
      // Queries and keys are rotated, values are not. r % n turns the flat row into a position
      // within its own batch entry: with n = 6, row 8 is position 2 of entry 1.
      for (int64_t hh = 0; hh < h; ++hh) rotate(&p[hh * d], r % n);
      for (int64_t gg = 0; gg < g; ++gg) rotate(&p[wd + gg * d], r % n);
      std::copy(p.begin(), p.end(), qkv.begin() + r * rows);
    }
    for (int64_t bb = 0; bb < b; ++bb) {
      for (int64_t p = 0; p < n; ++p) {
        const double* q = &qkv[(bb * n + p) * rows];
        std::vector<double> o(wd, 0.0);
        for (int64_t hh = 0; hh < h; ++hh) {
          // Maps a query head to its shared key/value head. With 4 heads and 2 groups, heads 0 and
          // 1 use group 0 and heads 2 and 3 use group 1.
          const int64_t gg = hh / (h / g);
          // A score left at -INFINITY marks a hidden position, which the softmax below skips.
          std::vector<double> sc(n, -INFINITY);
          double mx = -INFINITY;
          for (int64_t j = 0; j < n; ++j) {
            if (!visible(j, p)) continue;
            const double* k = &qkv[(bb * n + j) * rows + wd + gg * d];
            double dot = 0;
            for (int64_t e = 0; e < d; ++e) dot += q[hh * d + e] * k[e];
            sc[j] = dot / std::sqrt(double(d));
            // The largest score is subtracted before the exponential, so the largest term is
            // exactly 1 and cannot overflow. A position sees at least itself when the context is 1
            // or more, so the maximum is then finite and the sum is at least 1.
            mx = std::max(mx, sc[j]);
          }
          double sum = 0;
          for (int64_t j = 0; j < n; ++j) sum += sc[j] == -INFINITY ? 0 : std::exp(sc[j] - mx);
          for (int64_t j = 0; j < n; ++j) {
            if (sc[j] == -INFINITY) continue;
            const double pj = std::exp(sc[j] - mx) / sum;
            // Values start after the queries (wd) and all the keys (g * d).
            const double* v = &qkv[(bb * n + j) * rows + wd + g * d + gg * d];
            for (int64_t e = 0; e < d; ++e) o[hh * d + e] += pj * v[e];
          }
        }
        // Updating the row here is sound because this layer's keys and values for all positions
        // are already in qkv, and the feed-forward part reads no other row.
        double* xr = &x[(bb * n + p) * dm];
        auto a = matvec(at("self_attn.out_proj.weight"), o.data(), dm, wd);
        for (int64_t i = 0; i < dm; ++i)
          xr[i] += a[i] * (s.layer_scale ? at("layer_scale_1.scale")[i] : 1.0f);
        // The second norm reads the row after the attention output was added, so the two residual
        // steps must stay in this order.
        auto z = norm(xr, at("norm2.weight"), at("norm2.bias"));
        auto f = matvec(at("linear1.weight"), z.data(), ff, dm);
        for (double& v : f) {
          if (s.gelu == Gelu::kErf) {
            v = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
          } else {
            v = v / (1 + std::exp(-(1.595769 * v + 0.07135482 * v * v * v)));
          }
        }
        auto f2 = matvec(at("linear2.weight"), f.data(), dm, ff);
        for (int64_t i = 0; i < dm; ++i)
          xr[i] += f2[i] * (s.layer_scale ? at("layer_scale_2.scale")[i] : 1.0f);
      }
    }
  }
  return x;
}

// Feeds x (B, N, width) in chunks of the given lengths (as narrowed views)
// and joins the outputs along time.
std::vector<float> run_chunks(const StreamingTransformer& tf, StreamingTransformerState& st,
                              const Tensor& x, const std::vector<int64_t>& chunks,
                              const std::function<void(const StreamingTransformerState&)>& after = {}) {
  // The chunk lengths should add up to the sequence length n; positions that no chunk covers stay
  // zero in the result.
  const int64_t b = x.dim(0), n = x.dim(1), c = x.dim(2);
  std::vector<float> out(static_cast<size_t>(b * n * c));
  int64_t at = 0;
  for (int64_t len : chunks) {
    auto xs = x.narrow(1, at, len);
    EXPECT_TRUE(xs.ok());
    auto y = tf.forward(*xs, st);
    EXPECT_TRUE(y.ok()) << y.error().to_string();
    // An empty result makes the size check in the caller's comparison fail too. The helper returns
    // a value, so it cannot use the ASSERT macros, which need a function returning void.
    if (!y.ok()) return {};
    EXPECT_EQ(y->shape(), xs->shape());
    const std::vector<float> v = y->to_vector();
    // A chunk's output is laid out per batch entry with stride len, the joined output with stride
    // n, so each entry is copied separately. With n = 6 and chunks 2, 3, 1, the second chunk's
    // entry 1 is read from row 3 and written to row 6 + 2 = 8.
    for (int64_t bb = 0; bb < b; ++bb)
      std::copy_n(v.begin() + bb * len * c, len * c, out.begin() + (bb * n + at) * c);
    at += len;
    // The callback sees the state after each chunk, so a test can check it between calls. A
    // default-constructed std::function tests false and is skipped.
    if (after) after(st);
  }
  return out;
}

// Largest absolute difference between two outputs. A size mismatch is reported as a failure, and
// the loop then covers only the common length so it stays within both vectors.
double max_diff(const std::vector<float>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Reads the position of a single layer of either kind. StreamingTransformerState::pos() reports
// just the first layer, so it would not reveal a later layer that lagged behind.
uint64_t layer_pos(const LayerAttentionState& s) {
  return std::visit([](const auto& x) { return x.pos(); }, s);
}

// Float results against the double reference; well above float rounding,
// far below any real mistake (outputs are of order 1).
constexpr double kRefTol = 2e-4;

// Keeps the weights next to the stack loaded from them, because reference() reads the raw values.
// Members are destroyed in reverse order, so the stack goes before the weights.
struct Loaded {
  Weights w;
  StreamingTransformer tf;
};

// Builds, stores and loads a stack under the prefix "tf.". A failed load records the error and
// returns null, which callers check with ASSERT_TRUE before use.
std::unique_ptr<Loaded> load_stack(const Spec& s, DType kind = DType::kF32, uint32_t seed = 11) {
  auto l = std::make_unique<Loaded>();
  add_stack_weights(l->w, "tf.", s, seed);
  WeightPath root = l->w.open();
  auto tf = StreamingTransformer::load(root.pp("tf"), config_of(s), kind);
  EXPECT_TRUE(tf.ok()) << tf.error().to_string();
  if (!tf.ok()) return nullptr;
  l->tf = std::move(*tf);
  // Loading leaves every layer on the exact GELU, so the Spec's choice has to be applied
  // afterwards for the stack to match the reference.
  l->tf.set_gelu(s.gelu);
  return l;
}

// ------------------------------------------------------------ equivalence

TEST(StreamingTransformer, FlowChunkingsMatchWholeSequenceReference) {
  struct Case {
    const char* name;
    Spec spec;
  };
  // The defaults give each of the 4 query heads its own key/value head.
  Spec mha;
  Spec gqa;
  gqa.kv_heads = 2;
  gqa.attn_dim = 24;  // differs from d_model: head width 6
  gqa.gelu = Gelu::kTanh;
  // One key/value head shared by all 4 query heads, the smallest count the loader accepts.
  Spec mqa;
  mqa.kv_heads = 1;
  mqa.layer_scale = true;
  const Case cases[] = {{"mha", mha}, {"gqa", gqa}, {"mqa_layer_scale", mqa}};
  const int64_t b = 2, n = 6;
  // The splits cover one masked call from an empty state, single positions that need no mask,
  // masked calls that start behind filled positions, and a single position followed by a long
  // call.
  const std::vector<std::vector<int64_t>> chunkings = {{6}, {1, 1, 1, 1, 1, 1}, {2, 3, 1}, {1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = load_stack(c.spec);
    ASSERT_TRUE(l);
    const auto dm = static_cast<int64_t>(c.spec.d_model);
    const std::vector<float> xv = noise(b * n * dm, 3, 1.0f);
    const Tensor x = make({b, n, dm}, xv);
    const std::vector<double> want = reference(l->w, "tf.", c.spec, xv, b, n);
    for (const auto& chunks : chunkings) {
      // The budget is two positions longer than the sequence, so attention that read the whole
      // buffer instead of the filled part would also take in unfilled zeros and miss the
      // reference.
      auto st = l->tf.init_state(b, n + 2);
      ASSERT_TRUE(st.ok());
      const std::vector<float> got = run_chunks(l->tf, *st, x, chunks);
      EXPECT_LT(max_diff(got, want), kRefTol) << "chunks of " << chunks[0];
      for (const auto& ls : st->layers()) EXPECT_EQ(layer_pos(ls), uint64_t(n));
    }
  }
}

TEST(StreamingTransformer, CodecChunkingsMatchWindowedReference) {
  const int64_t b = 2, n = 7;
  const std::vector<std::vector<int64_t>> chunkings = {{7}, {1, 1, 1, 1, 1, 1, 1}, {4, 3}, {2, 5}};
  // A context of 3 is shorter than the sequence, so old positions are dropped; 1 lets each
  // position see only itself; 250 is longer than the sequence, so nothing is dropped.
  for (uint64_t context : {3u, 1u, 250u}) {
    SCOPED_TRACE("context " + std::to_string(context));
    Spec s;
    s.flow = false;
    s.context = context;
    s.layer_scale = true;
    s.heads = 2;
    auto l = load_stack(s);
    ASSERT_TRUE(l);
    const auto dm = static_cast<int64_t>(s.d_model);
    const std::vector<float> xv = noise(b * n * dm, 5, 1.0f);
    const Tensor x = make({b, n, dm}, xv);
    const std::vector<double> want = reference(l->w, "tf.", s, xv, b, n);
    for (const auto& chunks : chunkings) {
      // A codec state starts with empty caches and uses neither argument, so a budget of 0 does
      // not limit it.
      auto st = l->tf.init_state(b, 0);
      ASSERT_TRUE(st.ok());
      for (const auto& ls : st->layers()) EXPECT_TRUE(std::get<KvCache>(ls).empty());
      uint64_t fed = 0;
      size_t call = 0;
      const std::vector<float> got = run_chunks(l->tf, *st, x, chunks, [&](const StreamingTransformerState& s2) {
        // run_chunks calls back once per chunk in order, so call indexes the chunk just fed and
        // fed becomes the total number of positions so far.
        fed += static_cast<uint64_t>(chunks[call++]);
        for (const auto& ls : s2.layers()) {
          const KvCache& kc = std::get<KvCache>(ls);
          EXPECT_EQ(kc.pos(), fed);
          // The next position counts itself within its window, so context - 1 earlier ones are
          // enough. With a context of 3, feeding 4 then 3 positions leaves 2 cached both times;
          // with a context of 1 none are left.
          EXPECT_EQ(kc.length(), std::min(fed, context - 1));
          EXPECT_FALSE(kc.empty());  // trimmed to length 0, still present
        }
      });
      EXPECT_LT(max_diff(got, want), kRefTol) << "chunks of " << chunks[0];
    }
  }
}

TEST(StreamingTransformer, GroupedQueryHeadsAreStoredRepeatedPerGroup) {
  Spec s;
  s.kv_heads = 2;  // 4 query heads: 0, 1 use kv head 0; 2, 3 use kv head 1
  s.layers = 1;
  auto l = load_stack(s);
  ASSERT_TRUE(l);
  auto st = l->tf.init_state(1, 4);
  ASSERT_TRUE(st.ok());
  auto y = l->tf.forward(make({1, 3, 16}, noise(48, 9, 1.0f)), *st);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  const auto& mha = std::get<StreamingMHAState>(st->layers()[0]);
  // The third axis has the 4 query heads, not the 2 key/value heads: each key/value head is stored
  // once for every query head that uses it.
  ASSERT_EQ(mha.k_buf().shape(), (Shape{1, 4, 4, 4}));
  for (const Tensor* buf : {&mha.k_buf(), &mha.v_buf()}) {
    // Takes one head from the 3 filled positions; the fourth position of the budget is checked
    // separately.
    auto head = [&](int64_t h) { return buf->narrow(1, 0, 3)->index(2, h)->to_vector(); };
    EXPECT_EQ(head(0), head(1));
    EXPECT_EQ(head(2), head(3));
    // Heads of different groups must differ, otherwise the equalities above would also hold for
    // buffers filled with one repeated value.
    EXPECT_NE(head(0), head(2));
  }
  // Unfilled positions stay zero.
  const std::vector<float> tail = mha.k_buf().narrow(1, 3, 1)->to_vector();
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](float v) { return v == 0.0f; }));
}

// ------------------------------------------------------------------ masks

TEST(StreamingMHAState, CausalMaskAtPosition) {
  auto st = StreamingMHAState::create(1, 8, 1, 2);
  ASSERT_TRUE(st.ok());
  auto m0 = st->materialize_causal_mask(3);
  ASSERT_TRUE(m0.ok());
  EXPECT_EQ(m0->shape(), (Shape{3, 3}));
  EXPECT_EQ(m0->to_vector(), (std::vector<float>{0, -kInf, -kInf, 0, 0, -kInf, 0, 0, 0}));
  // The contents do not matter here; the call serves to move the position to 2.
  ASSERT_TRUE(st->complete_kv(*Tensor::zeros({1, 2, 1, 2}), *Tensor::zeros({1, 2, 1, 2})).ok());
  auto m2 = st->materialize_causal_mask(3);
  ASSERT_TRUE(m2.ok());
  // Three new positions after two stored ones see five keys. Row i is open up to key 2 + i, so row
  // 0 opens keys 0 to 2 and row 2 opens all five.
  EXPECT_EQ(m2->shape(), (Shape{3, 5}));
  EXPECT_EQ(m2->to_vector(), (std::vector<float>{0, 0, 0, -kInf, -kInf,  //
                                                 0, 0, 0, 0, -kInf,      //
                                                 0, 0, 0, 0, 0}));
}

TEST(KvCache, ContextMaskLimitsEachRowToTheWindow) {
  KvCache cache(3);
  // The cache is not trimmed after the append, so it holds 4 positions, more than its context of
  // 3. The mask itself then has to hide the oldest ones.
  ASSERT_TRUE(cache.append(*Tensor::zeros({1, 1, 4, 2}), *Tensor::zeros({1, 1, 4, 2})).ok());
  auto m = materialize_context_mask(cache, 2);
  ASSERT_TRUE(m.ok());
  // With 4 cached positions and a context of 3, row i opens keys j with 1 + i < j <= 4 + i: keys 2
  // to 4 in the first row and 3 to 5 in the second.
  EXPECT_EQ(m->shape(), (Shape{1, 1, 2, 6}));
  EXPECT_EQ(m->to_vector(), (std::vector<float>{-kInf, -kInf, 0, 0, 0, -kInf,  //
                                                -kInf, -kInf, -kInf, 0, 0, 0}));
  // An empty cache with a window of at least t gives the causal triangle.
  auto causal = StreamingMHAState::create(1, 4, 1, 2);
  auto e = materialize_context_mask(KvCache(4), 4);
  ASSERT_TRUE(e.ok() && causal.ok());
  EXPECT_EQ(e->shape(), (Shape{1, 1, 4, 4}));
  // Only the values are compared, as the codec mask has two leading axes of length 1 that the flow
  // mask lacks.
  EXPECT_EQ(e->to_vector(), causal->materialize_causal_mask(4)->to_vector());
}

// ---------------------------------------------------------- state handling

TEST(StreamingMHAState, CompleteKvWritesInPlaceWithinTheBudget) {
  auto st = StreamingMHAState::create(1, 5, 2, 2);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->pos(), 0u);
  // 1 batch * 5 positions * 2 heads * 2 values gives 20 zeros.
  EXPECT_EQ(st->k_buf().to_vector(), std::vector<float>(20, 0.0f));
  const Tensor k3 = make({1, 3, 2, 2}, noise(12, 1, 1.0f)), v3 = make({1, 3, 2, 2}, noise(12, 2, 1.0f));
  auto a = st->complete_kv(k3, v3);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->first.shape(), (Shape{1, 3, 2, 2}));
  EXPECT_EQ(a->first.storage(), st->k_buf().storage());  // a view, not a copy
  EXPECT_EQ(a->first.to_vector(), k3.to_vector());
  EXPECT_EQ(a->second.to_vector(), v3.to_vector());
  auto k1 = make({1, 1, 2, 2}, noise(4, 3, 1.0f));
  auto b = st->complete_kv(k1, k1);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(st->pos(), 4u);
  // Appending at position 3 must leave the three positions written earlier as they were.
  EXPECT_EQ(b->first.narrow(1, 0, 3)->to_vector(), k3.to_vector());
  // Fills the fifth and last position: a position equal to the budget is valid, and only a further
  // write is refused.
  ASSERT_TRUE(st->complete_kv(k1, k1).ok());
  EXPECT_EQ(st->pos(), 5u);

  const std::vector<float> before = st->k_buf().to_vector();
  // Inputs that must be refused on the full state. In the case of differing shapes the keys have
  // no positions and would fit even a full buffer, so the values' shape has to be checked as well.
  struct Bad {
    const char* name;
    Tensor k, v;
  } bad[] = {
      {"past the budget", k1, k1},
      {"other head count", *Tensor::zeros({1, 1, 3, 2}), *Tensor::zeros({1, 1, 3, 2})},
      {"keys and values differ", *Tensor::zeros({1, 0, 2, 2}), *Tensor::zeros({1, 1, 2, 2})},
      {"one axis", *Tensor::zeros({4}), *Tensor::zeros({4})},
  };
  for (const Bad& c : bad) {
    EXPECT_FALSE(st->complete_kv(c.k, c.v).ok()) << c.name;
    EXPECT_EQ(st->pos(), 5u) << c.name;
  }
  // A refused call must not have written before it noticed the problem.
  EXPECT_EQ(st->k_buf().to_vector(), before);
}

TEST(StreamingTransformer, RefusedCallsLeaveTheStateUsable) {
  Spec s;
  auto l = load_stack(s);
  ASSERT_TRUE(l);
  const int64_t n = 4;
  const std::vector<float> xv = noise(n * 16, 21, 1.0f);
  const Tensor x = make({1, n, 16}, xv);
  const std::vector<double> want = reference(l->w, "tf.", s, xv, 1, n);
  auto st = l->tf.init_state(1, n);
  ASSERT_TRUE(st.ok());
  // Fills 3 of the 4 positions, leaving room for exactly one more: enough for the valid call at
  // the end, too little for the two-position case.
  ASSERT_TRUE(l->tf.forward(*x.narrow(1, 0, 3), *st).ok());
  // The snapshot is of the second layer, so it would show a refused call that got past the first
  // layer before stopping.
  const std::vector<float> k_before = std::get<StreamingMHAState>(st->layers()[1]).k_buf().to_vector();

  Spec codec = s;
  codec.flow = false;
  auto other = load_stack(codec);
  ASSERT_TRUE(other);
  auto codec_state = other->tf.init_state(1, 0);
  ASSERT_TRUE(codec_state.ok());
  // A state with only the first of the two layers. Its entry shares key/value buffers with st, so
  // a write through it would land in the same storage.
  StreamingTransformerState short_state(
      std::vector<LayerAttentionState>(st->layers().begin(), st->layers().begin() + 1));
  auto wrong_batch = l->tf.init_state(2, n);
  ASSERT_TRUE(wrong_batch.ok());

  // Calls with an unsuitable input. The first needs 3 + 2 = 5 positions where the budget is 4.
  struct Case {
    const char* name;
    Tensor input;
    StreamingTransformerState* state;
    std::string message;  // empty: any
  } cases[] = {
      {"over the budget", *x.narrow(1, 0, 2), &*st, "cannot store 2 KV positions at position 3 of a budget of 4"},
      {"rank 2", *x.index(0, 0), &*st, ""},
      {"other width", *Tensor::zeros({1, 1, 8}), &*st, ""},
  };
  for (const Case& c : cases) {
    auto y = l->tf.forward(c.input, *c.state);
    ASSERT_FALSE(y.ok()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(y.error().to_string(), c.message) << c.name;
    }
    for (const auto& ls : st->layers()) EXPECT_EQ(layer_pos(ls), 3u) << c.name;
  }
  // States of another kind, layer count or batch size.
  auto mismatch = l->tf.forward(*x.narrow(1, 3, 1), *codec_state);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().to_string(), "attention kind and state type mismatch");
  // The kinds are compared before any layer runs, so the codec cache has received nothing.
  EXPECT_TRUE(std::get<KvCache>(codec_state->layers()[0]).empty());
  auto mismatch2 = other->tf.forward(*x.narrow(1, 3, 1), *st);
  ASSERT_FALSE(mismatch2.ok());
  EXPECT_EQ(mismatch2.error().to_string(), "attention kind and state type mismatch");
  EXPECT_FALSE(l->tf.forward(*x.narrow(1, 3, 1), short_state).ok());
  EXPECT_FALSE(l->tf.forward(*x.narrow(1, 3, 1), *wrong_batch).ok());
  EXPECT_EQ(std::get<StreamingMHAState>(st->layers()[1]).k_buf().to_vector(), k_before);

  // No new positions: an empty result, nothing moves.
  auto none = l->tf.forward(*x.narrow(1, 3, 0), *st);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->shape(), (Shape{1, 0, 16}));
  // The position is still 3, so the one free place remains for the last real position below.
  EXPECT_EQ(st->pos(), 3u);

  // The last position still continues the stream correctly.
  auto y = l->tf.forward(*x.narrow(1, 3, 1), *st);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  // The reference holds 4 positions of 16 values; the last one starts at 3 * 16 = 48.
  const std::vector<double> last(want.begin() + 3 * 16, want.end());
  EXPECT_LT(max_diff(y->to_vector(), last), kRefTol);
}

TEST(StreamingTransformerState, ClonesShareBuffersWithoutDisturbingTheSource) {
  Spec s;
  auto l = load_stack(s);
  ASSERT_TRUE(l);
  const int64_t n = 5;
  const std::vector<float> xv = noise(n * 16, 31, 1.0f);
  const Tensor x = make({1, n, 16}, xv);
  const std::vector<double> want = reference(l->w, "tf.", s, xv, 1, n);
  // A budget of 8 leaves room behind the 3 primed positions, so the clones can go on to position 5
  // in the shared buffers.
  auto primed = l->tf.init_state(1, 8);
  ASSERT_TRUE(primed.ok());
  ASSERT_TRUE(l->tf.forward(*x.narrow(1, 0, 3), *primed).ok());
  const auto& src = std::get<StreamingMHAState>(primed->layers()[0]);
  const std::vector<float> filled = src.k_buf().narrow(1, 0, 3)->to_vector();

  std::vector<float> first;
  // Both rounds clone the same primed state, and the second writes positions 3 and 4 over what the
  // first wrote there. That is allowed because the first clone is gone by then; it could not have
  // been used any further.
  for (int round = 0; round < 2; ++round) {
    StreamingTransformerState clone = *primed;
    const auto& c = std::get<StreamingMHAState>(clone.layers()[0]);
    EXPECT_EQ(c.k_buf().storage(), src.k_buf().storage());  // shared, not copied
    const std::vector<float> got = run_chunks(l->tf, clone, *x.narrow(1, 3, 2), {1, 1});
    EXPECT_LT(max_diff(got, std::vector<double>(want.begin() + 3 * 16, want.end())), kRefTol);
    if (round == 0) first = got;
    // Exact equality is expected because both clones start from the same filled positions and take
    // the same steps. Values left by the first clone at positions 3 and 4 must not leak into the
    // second.
    EXPECT_EQ(got, first);  // a second clone of the primed state repeats the first
    EXPECT_EQ(c.pos(), 5u);
    EXPECT_EQ(src.pos(), 3u);
    // The clone writes from position 3 onward, so positions 0 to 2, the ones the source relies on,
    // keep their values.
    EXPECT_EQ(src.k_buf().narrow(1, 0, 3)->to_vector(), filled);
  }

  // Codec caches: advancing a copy leaves the source as it was.
  Spec cs;
  cs.flow = false;
  // A short window makes the copy trim as well as append: 2 + 3 = 5 positions are joined and 2 are
  // kept. The source must still hold its own 2 positions afterwards.
  cs.context = 3;
  auto cl = load_stack(cs);
  ASSERT_TRUE(cl);
  auto cst = cl->tf.init_state(1, 0);
  ASSERT_TRUE(cst.ok());
  ASSERT_TRUE(cl->tf.forward(*x.narrow(1, 0, 2), *cst).ok());
  const KvCache& csrc = std::get<KvCache>(cst->layers()[0]);
  const std::vector<float> ck = csrc.k().to_vector(), cv = csrc.v().to_vector();
  StreamingTransformerState ccopy = *cst;
  ASSERT_TRUE(cl->tf.forward(*x.narrow(1, 2, 3), ccopy).ok());
  EXPECT_EQ(csrc.pos(), 2u);
  EXPECT_EQ(csrc.k().to_vector(), ck);
  EXPECT_EQ(csrc.v().to_vector(), cv);
  EXPECT_EQ(std::get<KvCache>(ccopy.layers()[0]).pos(), 5u);
}

TEST(StreamingTransformerState, WithSeqBudgetCopiesFilledPositions) {
  Spec s;
  auto l = load_stack(s);
  ASSERT_TRUE(l);
  const int64_t n = 6;
  const std::vector<float> xv = noise(n * 16, 41, 1.0f);
  const Tensor x = make({1, n, 16}, xv);
  const std::vector<double> want = reference(l->w, "tf.", s, xv, 1, n);
  // The budget is one position short of the sequence, so the last position can be processed only
  // after the state has been given larger buffers.
  auto st = l->tf.init_state(1, 5);
  ASSERT_TRUE(st.ok());

  // An empty state: buffers of the new budget, same batch and heads.
  auto fresh = st->with_seq_budget(9);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(std::get<StreamingMHAState>(fresh->layers()[0]).k_buf().shape(), (Shape{1, 9, 4, 4}));
  EXPECT_EQ(fresh->pos(), 0u);

  ASSERT_TRUE(l->tf.forward(*x.narrow(1, 0, 5), *st).ok());
  // A budget equal to the number of filled positions is accepted; one less is refused below.
  auto same = st->with_seq_budget(5);
  EXPECT_TRUE(same.ok());
  auto small = st->with_seq_budget(4);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string(), "cannot fit 5 filled KV positions into a budget of 4");

  auto grown = st->with_seq_budget(6);
  ASSERT_TRUE(grown.ok());
  for (size_t i = 0; i < st->layers().size(); ++i) {
    const auto& a = std::get<StreamingMHAState>(st->layers()[i]);
    const auto& b = std::get<StreamingMHAState>(grown->layers()[i]);
    EXPECT_EQ(b.pos(), 5u);
    EXPECT_EQ(b.seq_budget(), 6u);
    // The buffers must be separate storage, so the grown state can advance without writing into
    // the source.
    EXPECT_NE(b.k_buf().storage(), a.k_buf().storage());
    // The source is full, so its whole buffer is the 5 filled positions. The sixth position of the
    // grown buffer is left out because its content is unspecified until it is written.
    EXPECT_EQ(b.k_buf().narrow(1, 0, 5)->to_vector(), a.k_buf().to_vector());
    EXPECT_EQ(b.v_buf().narrow(1, 0, 5)->to_vector(), a.v_buf().to_vector());
  }
  // The grown state continues the stream; the source stays full but intact.
  auto y = l->tf.forward(*x.narrow(1, 5, 1), *grown);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  EXPECT_LT(max_diff(y->to_vector(), std::vector<double>(want.begin() + 5 * 16, want.end())), kRefTol);
  EXPECT_FALSE(l->tf.forward(*x.narrow(1, 5, 1), *st).ok());
  EXPECT_EQ(st->pos(), 5u);

  // Codec layers are carried over as they are.
  Spec cs;
  cs.flow = false;
  auto cl = load_stack(cs);
  ASSERT_TRUE(cl);
  auto cst = cl->tf.init_state(1, 0);
  ASSERT_TRUE(cst.ok());
  ASSERT_TRUE(cl->tf.forward(*x.narrow(1, 0, 2), *cst).ok());
  // The budget applies to flow layers only. A flow layer with 2 filled positions would refuse a
  // budget of 0, while a codec layer is simply copied.
  auto cgrown = cst->with_seq_budget(0);
  ASSERT_TRUE(cgrown.ok());
  EXPECT_EQ(std::get<KvCache>(cgrown->layers()[0]).k().to_vector(),
            std::get<KvCache>(cst->layers()[0]).k().to_vector());
  EXPECT_EQ(cgrown->pos(), 2u);
}

// ----------------------------------------------------------------- loading

TEST(StreamingTransformerLoad, RefusesBadHeadCountsAndWeights) {
  Weights w;
  // 16 heads of width 64 over 4 key/value heads: in_proj is (1024 + 2 * 4 * 64, d_model).
  w.set("big.layers.0.self_attn.in_proj.weight", {1537, 32}, noise(1537 * 32, 1, 0.1f));
  Spec ok;
  add_stack_weights(w, "tf.", ok, 3);
  WeightPath root = w.open();

  // A config under which the first projection must have 1024 + 2 * 4 * 64 = 1536 rows; the stored
  // tensor has one row more.
  StreamingTransformerConfig big;
  big.d_model = 32;
  big.num_heads = 16;
  big.num_layers = 1;
  big.dim_feedforward = 32;
  big.flow_attention = FlowAttentionConfig{1024, 4};

  struct Case {
    const char* name;
    std::string prefix;
    StreamingTransformerConfig config;
    std::string message;
  };
  // Takes the config by value, so each case edits its own copy and the good config stays unchanged
  // for the next one.
  auto with = [](StreamingTransformerConfig c, auto edit) {
    edit(c);
    return c;
  };
  const StreamingTransformerConfig good = config_of(ok);
  // The first five cases concern head counts and have to stay in front, because head_cases counts
  // them. The remaining ones pass the head checks and fail on a stored tensor.
  const Case cases[] = {
      {"no heads", "tf", with(good, [](auto& c) { c.num_heads = 0; }),
       "the config's 0 attention heads do not divide its width 16"},
      {"heads do not divide", "tf",
       with(good, [](auto& c) { c.num_heads = 12; c.flow_attention->attn_dim = 1000; }),
       "the config's 12 attention heads do not divide its width 1000"},
      {"codec heads do not divide", "tf",
       with(good, [](auto& c) { c.num_heads = 3; c.flow_attention.reset(); }),
       "the config's 3 attention heads do not divide its width 16"},
      {"kv heads do not divide", "tf",
       with(good, [](auto& c) { c.num_heads = 16; c.flow_attention = FlowAttentionConfig{64, 3}; }),
       "the config's 3 key/value heads do not divide its 16 attention heads"},
      {"no kv heads", "tf", with(good, [](auto& c) { c.flow_attention->num_kv_heads = 0; }),
       "the config's 0 key/value heads do not divide its 4 attention heads"},
      {"in_proj shape", "big", big,
       "shape mismatch for tensor 'big.layers.0.self_attn.in_proj.weight': expected [1536, 32], "
       "found [1537, 32]"},
      {"missing layer", "tf", with(good, [](auto& c) { c.num_layers = 3; }),
       "tensor 'tf.layers.2.self_attn.in_proj.weight' not found"},
      {"missing layer scale", "tf", with(good, [](auto& c) { c.layer_scale = 1.0; }),
       "tensor 'tf.layers.0.layer_scale_1.scale' not found"},
      {"wider feed-forward", "tf", with(good, [](auto& c) { c.dim_feedforward = 48; }),
       "shape mismatch for tensor 'tf.layers.0.linear1.weight': expected [48, 16], found [32, 16]"},
  };
  // Number of leading cases that fail on head counts. It must be raised when such a case is added,
  // or the check that nothing was fetched would skip the last of them.
  const size_t head_cases = 5;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto tf = StreamingTransformer::load(root.pp(c.prefix), c.config);
    ASSERT_FALSE(tf.ok()) << c.name;
    EXPECT_EQ(tf.error().to_string(), c.message) << c.name;
    // The head checks come before any fetch.
    if (i < head_cases) {
      // With nothing fetched, the unused names are all the names. The cases share one store and
      // the later ones do fetch from it, so this comparison works only while the head cases run
      // first.
      EXPECT_EQ(w.store().unused_names(), w.store().names()) << c.name;
    }
  }
}

TEST(StreamingTransformerLoad, FetchesOnlyWhatTheConfigNames) {
  Spec s;
  s.layer_scale = true;
  Weights w;
  add_stack_weights(w, "tf.", s, 5);
  WeightPath root = w.open();
  Spec without = s;
  without.layer_scale = false;
  auto tf = StreamingTransformer::load(root.pp("tf"), config_of(without));
  ASSERT_TRUE(tf.ok()) << tf.error().to_string();
  // The weights contain layer scales that the config does not ask for. These four names being left
  // over also shows that every other tensor was fetched.
  EXPECT_EQ(w.store().unused_names(),
            (std::vector<std::string>{"tf.layers.0.layer_scale_1.scale", "tf.layers.0.layer_scale_2.scale",
                                      "tf.layers.1.layer_scale_1.scale", "tf.layers.1.layer_scale_2.scale"}));
  for (const auto& layer : tf->layers()) {
    EXPECT_EQ(layer.gelu(), Gelu::kErf);
    EXPECT_FALSE(layer.layer_scale_1());
  }

  // No layers: nothing is fetched, the state is empty and the input passes through.
  Spec none = s;
  none.layers = 0;
  // No tensor is stored under this prefix, so any attempt to fetch one would make the load fail.
  auto empty = StreamingTransformer::load(root.pp("nothing"), config_of(none));
  ASSERT_TRUE(empty.ok());
  auto st = empty->init_state(1, 4);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->layers().empty());
  const Tensor x = make({1, 2, 16}, noise(32, 1, 1.0f));
  auto y = empty->forward(x, *st);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->to_vector(), x.to_vector());
}

// ------------------------------------------------------------- weight kinds

TEST(StreamingTransformer, EveryWeightKindTracksTheFloatStack) {
  Spec s;
  s.d_model = 256;  // a whole number of 256-value super-blocks for the K kinds
  s.attn_dim = 256;
  s.ff = 256;
  s.heads = 4;
  s.kv_heads = 2;
  s.layers = 1;
  Weights w;
  add_stack_weights(w, "tf.", s, 7);
  // The same matrices stored as Q8_0 blocks under a second name.
  for (const char* leaf : {"self_attn.in_proj.weight", "self_attn.out_proj.weight", "linear1.weight",
                           "linear2.weight"}) {
    const std::vector<float>& v = w.values(layer_name("tf.", 0, leaf));
    std::vector<uint8_t> q(static_cast<size_t>(*tensor::storage_bytes(DType::kQ8_0, int64_t(v.size()))));
    ASSERT_TRUE(tensor::quantize(DType::kQ8_0, v.data(), q.data(), int64_t(v.size())).ok());
    // All four matrices have 256 columns because d_model, the attention width and the feed-forward
    // width are equal. The joint projection has 256 + 2 * 2 * 64 = 512 rows, the others 256.
    const int64_t cols = 256, rows = static_cast<int64_t>(v.size()) / cols;
    w.set_raw(layer_name("q8.", 0, leaf), DType::kQ8_0, {rows, cols}, q);
  }
  for (const char* leaf : {"norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias"})
    w.set(layer_name("q8.", 0, leaf), {256}, w.values(layer_name("tf.", 0, leaf)));
  WeightPath root = w.open();

  const Tensor x = make({1, 5, 256}, noise(5 * 256, 8, 1.0f));
  // Loads the stack afresh for each weight kind and runs it on a new state. The split into 4 and 1
  // positions takes both the masked path and the single-position path through the quantised
  // products.
  auto run = [&](const std::string& prefix, DType kind) -> std::vector<float> {
    auto tf = StreamingTransformer::load(root.pp(prefix), config_of(s), kind);
    EXPECT_TRUE(tf.ok()) << tf.error().to_string();
    if (!tf.ok()) return {};
    auto st = tf->init_state(1, 5);
    return run_chunks(*tf, *st, x, {4, 1});
  };
  // Relative error of the stack's contribution (output - input) against the
  // float stack, per weight family; the measured errors are about 0.01 (8-bit),
  // 0.025 (6-bit), 0.047 (5-bit) and 0.095 (4-bit), activations being
  // quantised to 8 bits as well.
  struct Kind {
    DType kind;
    double tol;
  } kinds[] = {
      {DType::kQ8_0, 0.02}, {DType::kQ8_1, 0.02}, {DType::kQ8_K, 0.02}, {DType::kQ6_K, 0.04},
      {DType::kQ5_0, 0.08}, {DType::kQ5_1, 0.08}, {DType::kQ5_K, 0.08}, {DType::kQ4_0, 0.16},
      {DType::kQ4_1, 0.16}, {DType::kQ4_K, 0.16},
  };
  const std::vector<float> ref = run("tf", DType::kF32);
  ASSERT_FALSE(ref.empty());
  const std::vector<float> xv = x.to_vector();
  // Size of what the layer adds to the input. The residual stream carries the input through
  // unchanged, so measuring against the whole output would make the quantisation error look
  // smaller than it is.
  double ref_norm = 0;
  for (size_t i = 0; i < ref.size(); ++i) ref_norm += (ref[i] - xv[i]) * (ref[i] - xv[i]);
  for (const Kind& k : kinds) {
    const std::vector<float> got = run("tf", k.kind);
    ASSERT_EQ(got.size(), ref.size());
    double err = 0;
    for (size_t i = 0; i < ref.size(); ++i) err += (got[i] - ref[i]) * (got[i] - ref[i]);
    const double rel = std::sqrt(err / ref_norm);
    EXPECT_LT(rel, k.tol) << tensor::dtype_info(k.kind)->name;
    EXPECT_GT(rel, 0.0) << tensor::dtype_info(k.kind)->name;  // really quantised
  }
  // Stored blocks are used as stored whatever the requested kind; a float
  // weight quantised on load to Q8_0 gives the same bytes.
  auto stored = StreamingTransformer::load(root.pp("q8"), config_of(s), DType::kQ4_0);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  // The load asked for 4-bit blocks, yet the stored 8-bit ones are kept rather than converted
  // again.
  EXPECT_EQ(stored->layers()[0].linear1().weight_type(), DType::kQ8_0);
  // Both sides multiply with the same blocks, one set read from the store and the other quantised
  // on load, so the outputs must match exactly and not just within a tolerance.
  EXPECT_EQ(run("q8", DType::kQ4_0), run("tf", DType::kQ8_0));
  // A float stack reads the stored blocks dequantised.
  auto as_float = StreamingTransformer::load(root.pp("q8"), config_of(s), DType::kF32);
  ASSERT_TRUE(as_float.ok());
  EXPECT_FALSE(as_float->layers()[0].linear2().is_quantized());

  // Not every block format is accepted as a weight kind; this one must be reported as an error by
  // the load.
  auto bad = StreamingTransformer::load(root.pp("tf"), config_of(s), DType::kQ2_K);
  EXPECT_FALSE(bad.ok());
}

// ------------------------------------------------------ projected transformer

TEST(ProjectedTransformer, ProjectsAroundTheStackAndStreams) {
  Spec s;
  s.flow = false;
  s.layer_scale = true;
  Weights w;
  add_stack_weights(w, "codec.transformer.", s, 9);
  add_stack_weights(w, "same.transformer.", s, 9);
  w.set("codec.input_proj.weight", {16, 12}, noise(16 * 12, 1, 0.3f));
  // The number in the name is the index of the output, not a count of projections. Output 0 has
  // the stack's width of 16 and needs none, so no tensor with index 0 is stored.
  w.set("codec.output_proj.1.weight", {8, 16}, noise(8 * 16, 2, 0.3f));
  WeightPath root = w.open();

  ProjectedTransformerConfig c;
  c.input_dimension = 12;
  c.output_dimensions = {16, 8};
  c.d_model = 16;
  c.num_heads = 4;
  c.num_layers = 2;
  c.layer_scale = 0.01;
  c.max_period = s.max_period;
  // The window is shorter than the 5 positions fed below, so the comparison of one call with two
  // also covers positions that drop out of the cache.
  c.context = 3;
  c.dim_feedforward = 32;
  auto p = ProjectedTransformer::load(root.pp("codec"), c);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  ASSERT_TRUE(p->input_proj());
  ASSERT_EQ(p->output_projs().size(), 2u);
  EXPECT_FALSE(p->output_projs()[0]);
  EXPECT_TRUE(p->output_projs()[1]);

  const Tensor x = make({2, 12, 5}, noise(120, 3, 1.0f));
  auto whole_state = p->init_state(2, 0);
  ASSERT_TRUE(whole_state.ok());
  auto whole = p->forward(x, *whole_state);
  ASSERT_TRUE(whole.ok()) << whole.error().to_string();
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ((*whole)[0].shape(), (Shape{2, 16, 5}));
  EXPECT_EQ((*whole)[1].shape(), (Shape{2, 8, 5}));
  // Two calls of 2 and 3 positions give the same as one of 5.
  auto st = p->init_state(2, 0);
  auto a = p->forward(*x.narrow(2, 0, 2), *st);
  auto b = p->forward(*x.narrow(2, 2, 3), *st);
  ASSERT_TRUE(a.ok() && b.ok());
  // Checks both outputs, the one passed through without a projection and the one projected to 8
  // channels. Time is the last axis here, so the parts are joined along axis 2.
  for (size_t o = 0; o < 2; ++o) {
    const Tensor parts[2] = {(*a)[o], (*b)[o]};
    const std::vector<float> joined = tensor::ops::cat(parts, 2)->to_vector();
    const std::vector<float> one = (*whole)[o].to_vector();
    for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(joined[i], one[i], 1e-5) << o << " " << i;
  }
  EXPECT_EQ(st->pos(), 5u);
  EXPECT_EQ(std::get<KvCache>(st->layers()[1]).pos(), 5u);

  // Same widths: no projections, and the output is the stack's own, transposed.
  ProjectedTransformerConfig same = c;
  same.input_dimension = 16;
  same.output_dimensions = {16};
  auto q = ProjectedTransformer::load(root.pp("same"), same);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  EXPECT_FALSE(q->input_proj());
  const Tensor xs = make({1, 16, 4}, noise(64, 4, 1.0f));
  auto qs = q->init_state(1, 0);
  auto out = q->forward(xs, *qs);
  ASSERT_TRUE(out.ok());
  auto ts = q->transformer().init_state(1, 0);
  // The stack itself takes (batch, time, width), so the direct run needs the two last axes swapped
  // first. It gets its own fresh state, since qs has already advanced.
  auto direct = q->transformer().forward(*xs.transpose(1, 2)->contiguous(), *ts);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ((*out)[0].to_vector(), direct->transpose(1, 2)->contiguous()->to_vector());

  // No outputs: an empty list, the state still advances.
  ProjectedTransformerConfig no_out = same;
  no_out.output_dimensions.clear();
  auto r = ProjectedTransformer::load(root.pp("same"), no_out);
  ASSERT_TRUE(r.ok());
  auto rs = r->init_state(1, 0);
  auto nothing = r->forward(xs, *rs);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  // All 4 positions went through the stack even though no output was requested, so a later call
  // would continue from the right place.
  EXPECT_EQ(rs->pos(), 4u);

  // A needed projection that the weights lack.
  ProjectedTransformerConfig missing = same;
  // A width of 10 differs from d_model, which makes the input projection necessary, and nothing is
  // stored for it under this prefix.
  missing.input_dimension = 10;
  auto m = ProjectedTransformer::load(root.pp("same"), missing);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "tensor 'same.input_proj.weight' not found");
  // A wrong channel count is refused before the state moves.
  EXPECT_FALSE(p->forward(*Tensor::zeros({2, 16, 1}), *st).ok());
  // The state has run 2 + 3 positions and must stay there after the refused call.
  EXPECT_EQ(st->pos(), 5u);
}

// --------------------------------------------------------------- tanh GELU

TEST(GeluTanh, KnownValuesAndTails) {
  auto y = gelu_tanh(make({6}, {0.0f, 1.0f, -1.0f, 10.0f, -10.0f, 3.0f}));
  ASSERT_TRUE(y.ok());
  const std::vector<float> v = y->to_vector();
  EXPECT_EQ(v[0], 0.0f);
  // For 1 the sigmoid argument is 1.595769 + 0.07135482 = 1.667124, which gives 0.841192. For -1
  // the result is that value minus 1, or -0.158808.
  EXPECT_NEAR(v[1], 0.841192f, 1e-6);
  EXPECT_NEAR(v[2], -0.158808f, 1e-6);
  EXPECT_NEAR(v[3], 10.0f, 1e-5);
  // At -10 the sigmoid is almost zero, so the result may be zero or a tiny negative number but
  // must not be positive.
  EXPECT_LE(v[4], 0.0f);
  EXPECT_GT(v[4], -1e-6f);
  // Compares with the usual tanh form. The two agree because 0.5 * (1 + tanh(u)) equals
  // sigmoid(2u): twice sqrt(2 / pi) is 1.595769, and that times 0.044715 is 0.071355.
  EXPECT_NEAR(v[5], 0.5 * 3 * (1 + std::tanh(std::sqrt(2 / 3.14159265358979) * (3 + 0.044715 * 27))), 1e-5);
  // Any view: a transposed input keeps its shape.
  auto t = make({2, 3}, {1, 2, 3, 4, 5, 6}).transpose(0, 1);
  auto yt = gelu_tanh(*t);
  ASSERT_TRUE(yt.ok());
  EXPECT_EQ(yt->shape(), (Shape{3, 2}));
  EXPECT_NEAR(yt->to_vector()[1], 3.99987f, 1e-4);  // element (0, 1) is 4
}

// ------------------------------------------------------------- int8 copies

TEST(LayerQ8, CodecStackTakesInt8CopiesAllOrNothing) {
  Spec flow;
  flow.layers = 1;
  auto fl = load_stack(flow);
  ASSERT_TRUE(fl);
  auto refused = fl->tf.prepare_q8();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "only a codec transformer can be quantized this way");

  Spec narrow;  // a width of 16 cannot be cut into blocks of 32
  narrow.flow = false;
  auto nl = load_stack(narrow);
  ASSERT_TRUE(nl);
  EXPECT_FALSE(nl->tf.prepare_q8().ok());
  // The failed conversion must leave the layers without any int8 copies.
  EXPECT_FALSE(nl->tf.layers()[0].ff_q8());

  Spec s;
  s.flow = false;
  // A width of 64 divides into two blocks of 32 per row, so this stack can be converted.
  s.d_model = 64;
  s.ff = 64;
  s.layer_scale = true;
  s.context = 4;
  auto l = load_stack(s);
  ASSERT_TRUE(l);
  const Tensor x = make({1, 6, 64}, noise(6 * 64, 12, 1.0f));
  // Each run starts from a new state, so differences between runs come only from the weights
  // installed in the stack at that moment.
  auto run = [&]() {
    auto st = l->tf.init_state(1, 0);
    return run_chunks(l->tf, *st, x, {4, 1, 1});
  };
  const std::vector<float> ref = run();
  auto copies = l->tf.prepare_q8();
  ASSERT_TRUE(copies.ok()) << copies.error().to_string();
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ((*copies)[0].linear1.layer().weight_type(), DType::kQ8_0);
  EXPECT_EQ(run(), ref);  // preparing changes nothing

  // A list shorter than the stack changes only the leading layers. With one entry for two layers,
  // the first uses int8 copies and the second keeps its float weights.
  std::vector<LayerQ8> first_only;
  first_only.push_back((*copies)[0]);
  l->tf.apply_q8(first_only);
  EXPECT_TRUE(l->tf.layers()[0].ff_q8());
  EXPECT_TRUE(std::get<CodecStreamingMultiheadAttention>(l->tf.layers()[0].self_attn()).proj_q8());
  EXPECT_FALSE(l->tf.layers()[1].ff_q8());
  const std::vector<float> half = run();

  l->tf.apply_q8(*copies);
  EXPECT_TRUE(l->tf.layers()[1].ff_q8());
  const std::vector<float> full = run();
  const std::vector<float> xv = x.to_vector();
  // Error relative to what the stack adds to its input, as the input itself passes through the
  // residual stream and would hide the error.
  auto rel = [&](const std::vector<float>& got) {
    double err = 0, norm = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
      err += (got[i] - ref[i]) * (got[i] - ref[i]);
      norm += (ref[i] - xv[i]) * (ref[i] - xv[i]);
    }
    return std::sqrt(err / norm);
  };
  EXPECT_GT(rel(half), 0.0);
  EXPECT_LT(rel(half), 0.02);
  // The errors of two quantised layers can partly cancel, so the second layer need not increase
  // the total. The bound therefore asks only for more than half of the one-layer error.
  EXPECT_GT(rel(full), rel(half) * 0.5);
  EXPECT_LT(rel(full), 0.02);

  // A second list replaces the first copies.
  auto again = l->tf.prepare_q8();
  ASSERT_TRUE(again.ok());
  // Address of the installed block data, used for comparison only and never read through. The new
  // copies were made while the layer still held this data, so they cannot have been given the same
  // address.
  const auto* old_ptr = l->tf.layers()[0].ff_q8()->first.layer().qweight().data.get();
  l->tf.apply_q8(std::move(*again));
  EXPECT_NE(l->tf.layers()[0].ff_q8()->first.layer().qweight().data.get(), old_ptr);
  // Converting the same float matrices again gives the same blocks, so replacing the copies must
  // not change the output at all.
  EXPECT_EQ(run(), full);

  // An empty stack converts to an empty list.
  Spec none = s;
  none.layers = 0;
  auto el = load_stack(none);
  ASSERT_TRUE(el);
  auto ec = el->tf.prepare_q8();
  ASSERT_TRUE(ec.ok());
  EXPECT_TRUE(ec->empty());
  // Installing an empty list into a stack without layers must go through without touching
  // anything.
  el->tf.apply_q8(std::move(*ec));
}

}  // namespace
}  // namespace vask

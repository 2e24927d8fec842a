/*
 * Checks the flow language model from its noise source up to whole generated frames, on small
 * models whose weights are generated in memory from a config. Many expected values are computed a
 * second time from the model's own public parts and compared bit for bit, so even a reordering of
 * float operations can fail a test. Weights and config are loaded into a FlowLM, a state with a
 * fixed position budget is created, and each pass advances that state. Only the state and the
 * sampler change between calls, so tests that compare two runs give each its own state and a
 * sampler recreated from the same seed.
 */
#include "vask/src/flow_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "vask/src/flow_weights_test_util.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using testing::TestWeights;
namespace ops = tensor::ops;

// The pinned draws below belong to this seed, so the two must change together. Other tests only
// need it to be the same wherever they replay noise.
constexpr uint64_t kSeed = 4242424242424242ULL;
// The first standard-normal draws of kSeed.
constexpr float kPinned0 = -0.99648941f, kPinned1 = 2.26950598f, kPinned2 = -0.15643723f,
                kPinned3 = 0.58910477f;

// Builds a tensor from row-major values. A zero dimension with an empty list, as in {1, 0, 16}, is
// how the tests pass "no text". The check is a non-fatal EXPECT because googletest's ASSERT macros
// need a function that returns void.
Tensor make(const Shape& shape, std::vector<float> v) {
  auto t = Tensor::from_data(shape, v);
  EXPECT_TRUE(t.ok());
  return *t;
}

// Takes as many values as the shape has elements. Tests rely on equal seeds giving equal values:
// the guidance test rebuilds a condition from its seed and expects the same frame.
Tensor random_tensor(const Shape& shape, uint64_t seed, float amp = 1.0f) {
  return make(shape, testing::random_values(*shape.checked_numel(), seed, amp));
}

// Compares bytes, not values: a NaN matches the same NaN, while 0.0 and -0.0 differ. The ASSERTs
// end only this helper; the calling test carries on after a mismatch.
void expect_bits_equal(const Tensor& a, const Tensor& b) {
  ASSERT_EQ(a.shape(), b.shape());
  const std::vector<float> va = a.to_vector(), vb = b.to_vector();
  for (size_t i = 0; i < va.size(); ++i)
    ASSERT_EQ(std::memcmp(&va[i], &vb[i], sizeof(float)), 0)
        << "at " << i << ": " << va[i] << " vs " << vb[i];
}

// The sampler cannot be copied, so it has to be moved out of the result.
NormalRng rng_of(uint64_t seed, float temperature) {
  auto r = NormalRng::create(seed, temperature);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Counts its draws and returns 0, 0.01, 0.02, ...
class CountingRng : public Rng {
 public:
  // Draw k is 0.01 · k, so each position of the noise has its own known value and a wrong fill
  // order shows up in the decoded frame.
  float sample() override { return 0.01f * static_cast<float>(calls++); }
  // Also the number of draws so far. Tests read it to see whether a failing call got as far as the
  // noise: 0 if it stopped before, B · ldim if after.
  int calls = 0;
};

// ---------------------------------------------------------------- sampler

TEST(NormalRng, SameSeedSameDrawsAndTheTemperatureOnlyScales) {
  NormalRng a = rng_of(kSeed, 0.3f), b = rng_of(kSeed, 0.3f);
  NormalRng one = rng_of(kSeed, 1.0f), four = rng_of(kSeed, 4.0f);
  NormalRng zero = rng_of(kSeed, 0.0f), minus_zero = rng_of(kSeed, -0.0f);
  NormalRng other = rng_of(kSeed + 1, 1.0f);
  // Exact equality is meant here: the spread is the float square root of the temperature, not a
  // double rounded later by another route.
  EXPECT_EQ(a.std_dev(), std::sqrt(0.3f));
  EXPECT_EQ(a.mean(), 0.0f);
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const float va = a.sample();
    ASSERT_EQ(va, b.sample());
    const float z = one.sample();
    // sqrt(4) is 2, and doubling a float is exact, so this can demand equality instead of a
    // tolerance.
    ASSERT_EQ(four.sample(), 2.0f * z);
    // A negative draw times zero is -0, which compares equal to 0, so the sign of a zero does not
    // matter here.
    ASSERT_EQ(zero.sample(), 0.0f);
    ASSERT_EQ(minus_zero.sample(), 0.0f);
    // Neighbouring seeds must give unrelated streams. Two streams may still meet on the same float
    // by chance, so the bound below allows a few equal draws.
    differ += other.sample() != z;
  }
  EXPECT_GT(differ, 990);
}

// The stream of a seed is part of the engine's output: a change here changes
// every cached phrase.
TEST(NormalRng, DrawsAreStandardNormalAndTheStreamIsFixed) {
  NormalRng r = rng_of(kSeed, 1.0f);
  // Elements of a braced list are evaluated left to right, so these are draws 0 to 3 in order;
  // function arguments would not promise that.
  const float first[] = {r.sample(), r.sample(), r.sample(), r.sample()};
  const float pinned[] = {kPinned0, kPinned1, kPinned2, kPinned3};
  // The tolerance leaves room for last-bit differences in a platform's log and cos.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(first[i], pinned[i], 1e-6f) << i;

  // With 200000 draws the standard error of the mean is 1 / sqrt(200000), about 0.0022, of the
  // variance about 0.0032 and of the one-sigma share about 0.001. Each tolerance below is
  // therefore more than four standard errors wide. The seed is fixed, so the outcome does not vary
  // from run to run.
  constexpr int kDraws = 200000;
  double sum = 0, sq = 0;
  int within_one = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double z = r.sample();
    sum += z, sq += z * z;
    within_one += std::fabs(z) < 1.0;
  }
  const double mean = sum / kDraws;
  EXPECT_NEAR(mean, 0.0, 0.01);
  // The variance is taken as the mean of the squares minus the square of the mean, which needs no
  // stored draws.
  EXPECT_NEAR(sq / kDraws - mean * mean, 1.0, 0.02);
  EXPECT_NEAR(within_one / double(kDraws), 0.6827, 0.005);
}

TEST(NormalRng, TemperatureMustGiveAFiniteSpread) {
  const float inf = std::numeric_limits<float>::infinity();
  // The square root of -1 and of NaN is NaN and that of infinity is infinity: each gives a spread
  // that is not finite.
  for (float t : {-1.0f, std::nanf(""), inf}) {
    auto r = NormalRng::create(1, t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error().to_string(), "variation parameter is non-finite in (log)normal distribution");
  }
  // 3.0e38 lies just under the largest float, about 3.4e38; its root, about 1.7e19, is finite, so
  // a huge temperature is still accepted.
  for (float t : {0.0f, -0.0f, 4.0f, 3.0e38f}) EXPECT_TRUE(NormalRng::create(1, t).ok()) << t;
  EXPECT_EQ(rng_of(1, 4.0f).std_dev(), 2.0f);
}

// ---------------------------------------------------------------- loading

struct Model {
  // Keeps the weights beside the model so that tests can ask which tensors were read and compare
  // stored values. Members are destroyed in reverse order, so lm goes before the weights it was
  // loaded from.
  TestWeights w;
  TTSConfig config;
  FlowLM lm;
};

// The weights are generated from the finished config, then `edit` may add, replace or remove
// tensors, and only then is the store opened. A config changed after this call has no effect on
// the model. A failed load marks the test as failed and leaves lm default-constructed.
std::unique_ptr<Model> load_model(TTSConfig config,
                                  const std::function<void(TestWeights&)>& edit = nullptr,
                                  const ConditionValues& values = {}, DType kind = DType::kF32) {
  auto m = std::make_unique<Model>();
  m->config = std::move(config);
  testing::add_flow_lm(m->w, m->config);
  if (edit) edit(m->w);
  WeightPath root = m->w.open();
  auto lm = testing::load_flow_lm(root.pp("flow_lm"), m->config, values, kind);
  EXPECT_TRUE(lm.ok()) << lm.error().to_string();
  if (lm.ok()) m->lm = std::move(*lm);
  return m;
}

// The counterpart of load_model for loads that should fail: it hands the result back instead of
// expecting success, and it supplies no condition values.
tensor::Result<FlowLM> try_load(const TTSConfig& config,
                                const std::function<void(TestWeights&)>& edit) {
  TestWeights w;
  testing::add_flow_lm(w, config);
  edit(w);
  WeightPath root = w.open();
  return testing::load_flow_lm(root.pp("flow_lm"), config, {});
}

TEST(FlowLM, LoadReadsEveryWeightOfTheModel) {
  auto m = load_model(testing::small_flow_config());
  // No unused name means that load asked for every tensor in the store, so a weight that is
  // silently ignored fails here.
  EXPECT_TRUE(m->w.store().unused_names().empty());
  const FlowLM& lm = m->lm;
  // Without z_dim the heads take the backbone's full width, 16.
  EXPECT_EQ(lm.cond_dim(), 16u);
  EXPECT_EQ(lm.ldim(), 4u);
  EXPECT_EQ(lm.flow_type(), FlowType::kLsd);
  EXPECT_EQ(lm.time_embedding_table().size(), 4u);
  EXPECT_EQ(lm.flow_net().time_embed().size(), 2u);
  EXPECT_EQ(lm.transformer().layers().size(), 2u);
  EXPECT_FALSE(lm.summed_condition().has_value());
  EXPECT_FALSE(lm.z_proj().has_value());
  EXPECT_EQ(lm.out_eos().in_features(), 16);
  EXPECT_EQ(lm.conditioner().model_dim(), 16u);
  // The table holds the embeddings of the pairs (i/4, (i+1)/4).
  const Tensor pair[] = {make({1, 1}, {0.5f}), make({1, 1}, {0.75f})};
  auto e2 = lm.flow_net().time_embedding(pair);
  ASSERT_TRUE(e2.ok());
  // Entry 2 covers 2/4 to 3/4. Both times are exact in binary, so the literals above are the very
  // floats that the division gives and the bits can be compared.
  expect_bits_equal(lm.time_embedding_table()[2], *e2);
}

TEST(FlowLM, LoadFailsWithTheFirstErrorInLoadingOrder) {
  const TTSConfig base = testing::small_flow_config();
  // One value more than the ldim of 4. It serves as a fault on its own and as the later of two
  // faults in the transformer case.
  auto bad_bos = [](TestWeights& w) { w.add("flow_lm.bos_emb", {5}); };
  // Several cases break two things at once and expect the message of the one loaded first, which
  // is what pins the order. In the heads case 3 does not divide 16, and the missing emb_mean must
  // not be reported because the statistics come after the transformer.
  struct Case {
    const char* what;
    std::function<void(TTSConfig&)> config;
    std::function<void(TestWeights&)> edit;
    std::string message;
  } cases[] = {
      {"text conditioner before the flow network", nullptr,
       [](TestWeights& w) {
         w.remove("flow_lm.conditioner.embed.weight");
         w.remove("flow_lm.flow_net.input_proj.bias");
       },
       "tensor 'flow_lm.conditioner.embed.weight' not found"},
      {"flow network before the statistics", nullptr,
       [](TestWeights& w) {
         w.remove("flow_lm.flow_net.res_blocks.1.mlp.0.weight");
         w.remove("flow_lm.emb_std");
       },
       "tensor 'flow_lm.flow_net.res_blocks.1.mlp.0.weight' not found"},
      {"transformer before bos_emb", nullptr,
       [&](TestWeights& w) {
         w.remove("flow_lm.transformer.layers.1.linear2.weight");
         bad_bos(w);
       },
       "tensor 'flow_lm.transformer.layers.1.linear2.weight' not found"},
      {"bos_emb of ldim + 1 values", nullptr, bad_bos,
       "shape mismatch for tensor 'flow_lm.bos_emb': expected [4], found [5]"},
      {"end-of-speech head of the wrong width", nullptr,
       [](TestWeights& w) { w.add("flow_lm.out_eos.weight", {1, 17}); },
       "shape mismatch for tensor 'flow_lm.out_eos.weight': expected [1, 16], found [1, 17]"},
      {"heads that do not divide the width", [](TTSConfig& c) { c.flow_lm.num_heads = 3; },
       [](TestWeights& w) { w.remove("flow_lm.emb_mean"); },
       "the config's 3 attention heads do not divide its width 16"},
      {"z_proj required with z_dim",
       [](TTSConfig& c) { c.flow_lm.z_dim = 6; },
       [](TestWeights& w) { w.remove("flow_lm.z_proj.weight"); },
       "tensor 'flow_lm.z_proj.weight' not found"},
      {"named conditions before the flow network",
       [](TTSConfig& c) {
         // The fuser set below is empty, so "speed" is declared but not in its sum. The flow
         // network weight removed by this case would be reported instead if the conditions were
         // loaded later.
         ConditionerConfig cc;
         cc.kind = ConditionerConfig::Continuous{"speed", ContinuousConditionerConfig{1, 16, 100}};
         c.condition_provider.conditioners.push_back(cc);
         c.condition_provider.fuser = FuserConfig{};
       },
       [](TestWeights& w) { w.remove("flow_lm.flow_net.cond_embed.weight"); },
       "conditioner \"speed\" is not in the fuser's sum, the only fusion supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits its own copy of the base config. The weights are generated from the edited
    // copy, so a config change alone causes no shape mismatch.
    TTSConfig config = base;
    if (c.config) c.config(config);
    auto lm = try_load(config, c.edit);
    ASSERT_FALSE(lm.ok());
    EXPECT_EQ(lm.error().to_string(), c.message);
  }
}

TEST(FlowLM, OutputProjectionNarrowsTheHiddenState) {
  TTSConfig config = testing::small_flow_config();
  // 6 differs from both d_model (16) and ldim (4), so using the wrong width somewhere ends in a
  // shape error instead of passing unnoticed.
  config.flow_lm.z_dim = 6;
  auto m = load_model(config);
  EXPECT_TRUE(m->w.store().unused_names().empty());
  EXPECT_EQ(m->lm.cond_dim(), 6u);
  ASSERT_TRUE(m->lm.z_proj().has_value());
  auto state = m->lm.init_state(1, 8);
  ASSERT_TRUE(state.ok());
  // Uses up position 0 of the state; the sampling call below continues at position 1, well within
  // the budget of 8.
  auto y = m->lm.backbone(random_tensor({1, 1, 16}, 1), make({1, 0, 16}, {}), 1, *state);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  EXPECT_EQ(y->shape(), (Shape{1, 1, 6}));
  CountingRng rng;
  // Runs the end-of-speech head and the flow network on the narrowed state, which works only if
  // both were loaded for 6 inputs.
  auto s = m->lm.sample_next_latent_parts(StepInput::start(1), make({1, 0, 16}, {}), *state, 4, rng);
  ASSERT_TRUE(s.ok()) << s.error().to_string();

  // Without z_dim a stored projection is not read.
  auto plain = load_model(testing::small_flow_config(),
                          [](TestWeights& w) { w.add("flow_lm.z_proj.weight", {6, 16}); });
  EXPECT_EQ(plain->w.store().unused_names(), (std::vector<std::string>{"flow_lm.z_proj.weight"}));
  EXPECT_EQ(plain->lm.cond_dim(), 16u);
}

TEST(FlowLM, FlowTypeDecidesEmbeddersAndTable) {
  // The flow type alone decides the number of embedders, while the table also needs steps: kLsd
  // with 0 steps keeps its two embedders but has an empty table. The other two types ignore the
  // step count of 4.
  struct Case {
    FlowType type;
    uint64_t steps;
    size_t table, embedders;
  } cases[] = {{FlowType::kLsd, 4, 4, 2},
               {FlowType::kLsd, 0, 0, 2},
               {FlowType::kDrifting, 4, 0, 0},
               {FlowType::kPointwise, 4, 0, 0}};
  for (const Case& c : cases) {
    TTSConfig config = testing::small_flow_config();
    config.flow_lm.flow_type = c.type;
    config.lsd_decode_steps = c.steps;
    auto m = load_model(config);
    EXPECT_TRUE(m->w.store().unused_names().empty());
    EXPECT_EQ(m->lm.time_embedding_table().size(), c.table);
    EXPECT_EQ(m->lm.flow_net().time_embed().size(), c.embedders);
  }
}

TEST(FlowLM, GeluFormOfEveryLayer) {
  // The model id matters only when the config names no form: then it selects kErf, and its absence
  // kTanh. The last two rows pair an explicit form with the opposite default, so they fail if the
  // id could override the config.
  struct Case {
    std::optional<Gelu> gelu;
    bool model_id;
    Gelu want;
  } cases[] = {{std::nullopt, true, Gelu::kErf},
               {std::nullopt, false, Gelu::kTanh},
               {Gelu::kTanh, true, Gelu::kTanh},
               {Gelu::kErf, false, Gelu::kErf}};
  for (const Case& c : cases) {
    TTSConfig config = testing::small_flow_config();
    config.flow_lm.gelu = c.gelu;
    // Only the presence of an id counts for the choice, not its contents.
    if (c.model_id) config.model_id = ModelId{"sig", 1};
    auto m = load_model(config);
    for (const auto& layer : m->lm.transformer().layers()) EXPECT_EQ(layer.gelu(), c.want);
  }
}

TEST(FlowLM, AttentionGeometry) {
  // The first row takes both defaults, d_model (16) and num_heads (2). The second sets both
  // values, so one key/value head serves two query heads and each head is 8 / 2 = 4 wide.
  struct Case {
    std::optional<uint64_t> attn_dim, kv_heads;
    uint64_t want_attn, want_kv;
  } cases[] = {{std::nullopt, std::nullopt, 16, 2}, {8, 1, 8, 1}};
  for (const Case& c : cases) {
    TTSConfig config = testing::small_flow_config();
    config.flow_lm.attn_dim = c.attn_dim;
    config.flow_lm.num_kv_heads = c.kv_heads;
    auto m = load_model(config);
    for (const auto& layer : m->lm.transformer().layers()) {
      // The attention is held as one of several alternatives; get_if gives null for any other
      // kind, so the check must come before the pointer is used.
      const auto* attn = std::get_if<StreamingMultiheadAttention>(&layer.self_attn());
      ASSERT_NE(attn, nullptr);
      EXPECT_EQ(attn->attn_dim(), c.want_attn);
      EXPECT_EQ(attn->num_kv_heads(), c.want_kv);
      EXPECT_EQ(attn->num_heads(), 2u);
    }
  }
}

// ---------------------------------------------------------------- step input and backbone

TEST(FlowLM, StepEmbedding) {
  auto m = load_model(testing::small_flow_config());
  auto start = m->lm.step_embedding(StepInput::start(3));
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->shape(), (Shape{3, 1, 4}));
  const std::vector<float>& bos = m->w.values("flow_lm.bos_emb");
  std::vector<float> want;
  // The start vector is repeated once per sequence: 3 sequences of 4 values make 12.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), bos.begin(), bos.end());
  EXPECT_EQ(start->to_vector(), want);

  // A NaN in the latent shows that the values are neither replaced nor rejected on the way
  // through.
  const float nan = std::nanf("");
  const Tensor latent = make({1, 2, 4}, {nan, 1, 2, 3, 4, 5, 6, 7});
  auto prev = m->lm.step_embedding(StepInput::previous(latent));
  ASSERT_TRUE(prev.ok());
  // Equal data pointers prove that nothing was copied. Comparing values would fail even on
  // success, since NaN is not equal to itself.
  EXPECT_EQ(prev->data(), latent.data());  // passed through as it is
  EXPECT_EQ(prev->shape(), latent.shape());
}

// The backbone pass spelled out with the model's parts.
Tensor reference_backbone(const FlowLM& lm, const Tensor& x, const Tensor& text,
                          const std::optional<Tensor>& condition, int64_t n, TTSState state) {
  // The condition is added before the join, so the text positions stay free of it. `state` is
  // taken by value, which keeps the caller's position where it was. There is no z_proj step, so
  // this reference fits only models without z_dim.
  Tensor xc = condition ? *ops::add(x, *condition) : x;
  const Tensor parts[] = {text, xc};
  Tensor z = *ops::cat(parts, 1);
  Tensor y = *lm.transformer().forward(z, state.transformer_state);
  // Layer norm treats each position by itself, so normalising all positions and then cutting out
  // the last n gives the same values as cutting first.
  y = *ops::layer_norm(y, lm.out_norm_weight(), lm.out_norm_bias(), 1e-5f);
  // With 5 text positions, 1 step position and n = 1 this takes index 5, the last of 6. The copy
  // to contiguous storage gives the comparison a plain row-major tensor.
  return *y.narrow(1, y.dim(1) - n, n)->contiguous();
}

TEST(FlowLM, BackboneAddsOneConditionToTheStepPositionsOnly) {
  TTSConfig with = testing::small_flow_config();
  ConditionerConfig cc;
  // The condition is 16 wide like the backbone, as it is added to the step input directly. Its
  // value, "0.5", is given at load, where the sum is computed once for all later passes.
  cc.kind = ConditionerConfig::Continuous{"padding_bonus", ContinuousConditionerConfig{1, 16, 100}};
  with.condition_provider.conditioners.push_back(cc);
  auto summed = load_model(with, nullptr, {{"padding_bonus", "0.5"}});
  ASSERT_TRUE(summed->lm.summed_condition().has_value());
  auto plain = load_model(testing::small_flow_config());
  ASSERT_FALSE(plain->lm.summed_condition().has_value());

  const Tensor own = random_tensor({1, 1, 16}, 7);
  const Tensor text = random_tensor({1, 5, 16}, 8);
  const Tensor x = random_tensor({1, 1, 16}, 9);
  // The four rows cross a model with or without a summed condition and a state with or without its
  // own. In the first row both exist and only the state's may count; adding the two would fail the
  // bit comparison.
  struct Case {
    const char* what;
    const FlowLM* lm;
    bool state_condition;
    std::optional<Tensor> expected_condition;
  } cases[] = {
      {"the state's condition replaces the summed one", &summed->lm, true, own},
      {"the summed condition", &summed->lm, false, summed->lm.summed_condition()},
      {"no condition", &plain->lm, true, own},
      {"none at all", &plain->lm, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = c.lm->init_state(1, 16);
    ASSERT_TRUE(fresh.ok());
    if (c.state_condition) fresh->condition = own;
    auto want = reference_backbone(*c.lm, x, text, c.expected_condition, 1,
                                   *c.lm->init_state(1, 16));
    TTSState state = *fresh;
    auto y = c.lm->backbone(x, text, 1, state);
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    // The state moves by text plus step positions, 5 + 1, although only one position is returned.
    EXPECT_EQ(state.transformer_state.pos(), 6u);
    EXPECT_EQ(y->shape(), (Shape{1, 1, 16}));
    expect_bits_equal(*y, want);
  }

  // S = 0 and n = T: every step position comes back.
  auto state = plain->lm.init_state(1, 16);
  // n = 2 equals S + T, the largest value a pass accepts.
  const Tensor x2 = random_tensor({1, 2, 16}, 10);
  auto y = plain->lm.backbone(x2, make({1, 0, 16}, {}), 2, *state);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->shape(), (Shape{1, 2, 16}));
  expect_bits_equal(*y, reference_backbone(plain->lm, x2, make({1, 0, 16}, {}), std::nullopt, 2,
                                           *plain->lm.init_state(1, 16)));
}

TEST(FlowLM, BadCallsLeaveTheStateUntouched) {
  auto m = load_model(testing::small_flow_config());
  const Tensor x = random_tensor({1, 1, 16}, 1);
  const Tensor none = make({1, 0, 16}, {});
  // Each row breaks one rule. In the first, 2 text positions and 1 step position make 3, one short
  // of n = 4. The (2, 1, 16) condition would broadcast without error but turn a batch of 1 into 2,
  // so it has to be refused explicitly. The 12-wide input comes with 12-wide text so that the two
  // join and only the model's width is violated.
  struct Case {
    const char* what;
    Tensor x, text;
    uint64_t n;
    std::optional<Tensor> condition;
  } cases[] = {
      {"more positions than the pass has", x, random_tensor({1, 2, 16}, 2), 4, std::nullopt},
      {"text of another batch", x, random_tensor({2, 1, 16}, 3), 1, std::nullopt},
      {"text of another width", x, random_tensor({1, 1, 8}, 4), 1, std::nullopt},
      {"input without a time axis", random_tensor({1, 16}, 5), none, 1, std::nullopt},
      {"condition that does not fit", x, none, 1, random_tensor({1, 1, 15}, 6)},
      {"condition that widens the input", x, none, 1, random_tensor({2, 1, 16}, 7)},
      {"input of another width", random_tensor({1, 1, 12}, 8), make({1, 0, 12}, {}), 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = m->lm.init_state(1, 8);
    ASSERT_TRUE(state.ok());
    state->condition = c.condition;
    EXPECT_FALSE(m->lm.backbone(c.x, c.text, c.n, *state).ok());
    // Position 0 means that the same state can be used again with corrected arguments.
    EXPECT_EQ(state->transformer_state.pos(), 0u);
  }
  auto state = m->lm.init_state(1, 8);
  CountingRng rng;
  auto s = m->lm.sample_next_latent_parts(StepInput::previous(random_tensor({1, 4}, 9)), none,
                                          *state, 4, rng);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(),
            "step input must have 3 dimensions (batch, time, latent), got [1, 4]");
  // The input is checked before the noise is drawn, so a rejected call does not shift the
  // sampler's stream.
  EXPECT_EQ(rng.calls, 0);
}

// ---------------------------------------------------------------- sampling

TEST(FlowLM, LsdDecodeIsEulerIntegrationOverTheList) {
  auto m = load_model(testing::small_flow_config());
  const SimpleMLPAdaLN& net = m->lm.flow_net();
  // A second list whose length is not the model's own 4. Its step 1/9 is not exact in binary,
  // unlike 1/4, so it also exposes a different rounding of the step.
  auto nine = lsd_time_embeddings(net, 9);
  ASSERT_TRUE(nine.ok());
  for (int64_t rows : {1, 3}) {
    const std::vector<Tensor>* lists[] = {&m->lm.time_embedding_table(), &*nine};
    for (const std::vector<Tensor>* list : lists) {
      const Tensor h = random_tensor({rows, 16}, 20 + rows);
      const Tensor noise = random_tensor({rows, 4}, 30 + rows);
      Tensor want = noise;
      const float dt = 1.0f / static_cast<float>(list->size());
      // Each velocity is evaluated at the point reached so far, not at the original noise. Product
      // and sum are rounded separately; fusing them into one operation could change the last bits.
      for (const Tensor& t : *list) {
        Tensor v = *net.forward(h, t, want);
        Tensor step = *ops::mul(v, *Tensor::scalar(dt));
        want = *ops::add(want, step);
      }
      auto got = lsd_decode(net, h, noise, *list);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      expect_bits_equal(*got, want);
    }
  }
  // No steps: a copy of the noise.
  const Tensor noise = random_tensor({1, 4}, 40);
  auto copy = lsd_decode(net, random_tensor({1, 16}, 41), noise, {});
  ASSERT_TRUE(copy.ok());
  // The result must have storage of its own, or writing to the latent would change the caller's
  // noise.
  EXPECT_NE(copy->data(), noise.data());
  EXPECT_EQ(copy->to_vector(), noise.to_vector());
}

TEST(FlowLM, ZeroStepsGiveTheNoiseAndOtherCountsTheirOwnTable) {
  TTSConfig config = testing::small_flow_config();
  config.lsd_decode_steps = 0;
  auto zero = load_model(config);
  const Tensor h = random_tensor({1, 16}, 50);
  NormalRng rng = rng_of(kSeed, 0.3f);
  // The steps asked for (0) equal the size of the model's empty table, so no integration takes
  // place and the draws come out unchanged.
  auto s = zero->lm.sample_from(h, 1, 0, rng);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  NormalRng again = rng_of(kSeed, 0.3f);
  std::vector<float> noise;
  // Replays the B · ldim = 1 · 4 draws from a second sampler with the same seed.
  for (int i = 0; i < 4; ++i) noise.push_back(again.sample());
  EXPECT_EQ(s->latent.shape(), (Shape{1, 1, 4}));
  EXPECT_EQ(s->latent.to_vector(), noise);
  ASSERT_EQ(s->eos_logits.shape(), (Shape{1, 1}));
  EXPECT_EQ(s->eos_logits.to_vector(), zero->lm.out_eos().forward(h)->to_vector());

  // A model without a table for 3 steps builds one for the call: same frame
  // as a model whose table is made for 3.
  config.lsd_decode_steps = 3;
  // Differs from the first model only in its step count; the comparison relies on the generated
  // weights being the same for both.
  auto three = load_model(config);
  NormalRng r1 = rng_of(kSeed, 0.3f), r2 = rng_of(kSeed, 0.3f);
  auto a = zero->lm.sample_from(h, 1, 3, r1);
  auto b = three->lm.sample_from(h, 1, 3, r2);
  ASSERT_TRUE(a.ok() && b.ok());
  expect_bits_equal(a->latent, b->latent);
  // Without this check two decoders that both returned the bare noise would pass the comparison
  // above.
  EXPECT_NE(a->latent.to_vector(), noise);
}

TEST(FlowLM, NoiseIsDrawnFirstAndDecodedByFlowType) {
  for (FlowType type : {FlowType::kLsd, FlowType::kDrifting, FlowType::kPointwise}) {
    SCOPED_TRACE(static_cast<int>(type));
    TTSConfig config = testing::small_flow_config();
    config.flow_lm.flow_type = type;
    auto m = load_model(config);
    const Tensor h = random_tensor({2, 16}, 60);
    CountingRng rng;
    auto s = m->lm.sample_from(h, 2, 4, rng);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    // 2 rows of 4 values each: one draw per noise element and none for the end-of-speech head.
    EXPECT_EQ(rng.calls, 8);
    EXPECT_EQ(s->latent.shape(), (Shape{2, 1, 4}));
    EXPECT_EQ(s->eos_logits.shape(), (Shape{2, 1}));
    std::vector<float> nv;
    // The same float expression as in CountingRng, so the rebuilt noise matches to the bit.
    for (int i = 0; i < 8; ++i) nv.push_back(0.01f * static_cast<float>(i));
    const Tensor noise = make({2, 4}, nv);
    Tensor want;
    if (type == FlowType::kLsd) {
      want = *lsd_decode(m->lm.flow_net(), h, noise, m->lm.time_embedding_table());
    } else {
      // These flow types load no time embedders, so an empty tensor stands in the place of the
      // time embedding.
      want = *m->lm.flow_net().forward(h, Tensor(), noise);
      if (type == FlowType::kPointwise) want = *ops::add(noise, want);
    }
    expect_bits_equal(s->latent, *want.reshape({2, 1, 4}));
  }

  // A failing step after the draw leaves the sampler advanced.
  auto m = load_model(testing::small_flow_config());
  CountingRng rng;
  // The hidden state is 15 wide instead of 16, which is noticed only after the 1 · 4 draws. A
  // retry with the same sampler would therefore start from different noise.
  EXPECT_FALSE(m->lm.sample_from(random_tensor({1, 15}, 61), 1, 4, rng).ok());
  EXPECT_EQ(rng.calls, 4);
}

TEST(FlowLM, EndOfSpeechDecision) {
  const float nan = std::nanf("");
  // Against a threshold of 0.5: equality, NaN and an empty list all mean "go on". With two logits
  // only the first counts, so {0.4, 0.9} does not stop and {0.9, 0.1} does.
  struct Case {
    std::vector<float> logits;
    bool want;
  } cases[] = {{{0.5f}, false}, {{0.6f}, true}, {{nan}, false}, {{}, false},
               {{0.4f, 0.9f}, false}, {{0.9f, 0.1f}, true}};
  for (const Case& c : cases) {
    const Tensor t = make({static_cast<int64_t>(c.logits.size()), 1}, c.logits);
    // The -1 is only a label for the empty list, which has no first element to print.
    EXPECT_EQ(is_end_of_speech(t, 0.5f), c.want) << (c.logits.empty() ? -1 : c.logits[0]);
  }
}

TEST(FlowLM, GuidanceCoefficientsZeroAndOne) {
  auto m = load_model(testing::small_flow_config());
  const FlowLM& lm = m->lm;
  const Tensor none = make({1, 0, 16}, {});
  // Builds a state at position 0 whose condition depends on the seed alone. Seed 1 plays the
  // conditional side and seed 2 the null side, and either can be rebuilt for another run.
  auto fresh = [&](uint64_t seed) {
    TTSState s = *lm.init_state(1, 8);
    s.condition = random_tensor({1, 1, 16}, seed, 2.0f);
    return s;
  };
  const Tensor prev = random_tensor({1, 1, 4}, 70);
  const float threshold = 0.0f;
  auto unguided = [&](uint64_t seed) {
    TTSState s = fresh(seed);
    // Every run restarts the sampler from the same seed, so frames differ only through the hidden
    // state and never through the noise.
    NormalRng rng = rng_of(kSeed, 0.3f);
    return *lm.sample_next_latent_parts(StepInput::previous(prev), none, s, 4, rng);
  };
  const LatentSample cond = unguided(1), null = unguided(2);
  // If both sides gave the same frame, the checks below could not tell which one the guidance had
  // used.
  ASSERT_NE(cond.latent.to_vector(), null.latent.to_vector());

  // A coefficient of 0 leaves h_u + 0, so the null frame must return bit for bit. With 1, h_u +
  // (h_c − h_u) rounds twice and need not give h_c: in float, h_u = 1e8 and h_c = 1 would yield 0.
  // Hence the tolerance in that branch.
  for (float coef : {0.0f, 1.0f}) {
    SCOPED_TRACE(coef);
    TTSState c = fresh(1), u = fresh(2);
    NormalRng rng = rng_of(kSeed, 0.3f);
    auto f = lm.sample_next_latent_cfg(StepInput::previous(prev), none, c, coef, threshold, u, 4,
                                       rng);
    ASSERT_TRUE(f.ok()) << f.error().to_string();
    // Both passes run even at coefficient 0 or 1, so the two states stay in step from frame to
    // frame.
    EXPECT_EQ(c.transformer_state.pos(), 1u);
    EXPECT_EQ(u.transformer_state.pos(), 1u);
    if (coef == 0.0f) {
      expect_bits_equal(f->latent, null.latent);
      EXPECT_EQ(f->end_of_speech, is_end_of_speech(null.eos_logits, threshold));
    } else {
      const std::vector<float> got = f->latent.to_vector(), want = cond.latent.to_vector();
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f);
    }
  }
}

// A voice-and-text-primed state, then frames: the same seed gives the same
// frames and decisions on every run and thread count, with and without
// guidance, in float and q8_0.
TEST(FlowLM, PrimedStateYieldsFramesDeterministically) {
  for (DType kind : {DType::kF32, DType::kQ8_0}) {
    SCOPED_TRACE(kind == DType::kF32 ? "f32" : "q8_0");
    TTSConfig config = testing::small_flow_config();
    // Widened from 16 to 32 because q8_0 packs a row in blocks of 32 values.
    config.flow_lm.d_model = 32;
    config.flow_lm.lut_dim = 32;
    config.flow_lm.dim_feedforward = 64;
    config.eos_threshold = 0.0f;
    auto m = load_model(config, nullptr, {}, kind);
    const FlowLM& lm = m->lm;
    const Tensor none = make({1, 0, 32}, {});

    // Prompt: voice frames and text tokens through the transformer.
    TTSState primed = *lm.init_state(1, 32);
    const std::vector<TokenId> ids = {3, 1, 4, 1, 5, 9};
    Tensor prompt = *lm.conditioner().embed_tokens(ids);
    // The random voice frames are already d_model wide and enter the transformer directly, without
    // input_linear. Together with the 6 tokens they take 4 + 6 = 10 positions.
    const Tensor parts[] = {random_tensor({1, 4, 32}, 80), prompt};
    ASSERT_TRUE(lm.transformer().forward(*ops::cat(parts, 1), primed.transformer_state).ok());
    ASSERT_EQ(primed.transformer_state.pos(), 10u);

    struct Run {
      std::vector<std::vector<float>> latents;
      std::vector<bool> eos;
    };
    // Generates six frames from the shared prompt. Thread count and guidance are the only inputs,
    // so any other difference between two runs is a failure.
    auto run = [&](int threads, bool guided) {
      tensor::Pool pool(threads);
      Run r;
      TTSState state = primed;
      // Gives each run its own streaming state with room for 32 positions. The prompt is computed
      // once, and the check at the end confirms that the run did not move it.
      state.transformer_state = *primed.transformer_state.with_seq_budget(32);
      // The null side starts empty: it never sees the voice or the text, which is what the
      // guidance contrasts with.
      TTSState null_state = *lm.init_state(1, 32);
      NormalRng rng = rng_of(kSeed, 0.3f);
      // Only the first frame uses the start vector; after that each latent is fed back as the next
      // input, so one differing bit would carry on into later frames.
      StepInput in = StepInput::start(1);
      for (int i = 0; i < 6; ++i) {
        Tensor latent;
        bool eos;
        if (guided) {
          auto f = lm.sample_next_latent_cfg(in, none, state, 1.5f, config.eos_threshold,
                                             null_state, config.lsd_decode_steps, rng, pool);
          // An ASSERT cannot be used here because the lambda returns a value; the failure is
          // recorded and the frames so far are handed back.
          if (!f.ok()) {
            ADD_FAILURE() << f.error().to_string();
            return r;
          }
          latent = f->latent, eos = f->end_of_speech;
        } else {
          auto s = lm.sample_next_latent_parts(in, none, state, config.lsd_decode_steps, rng, pool);
          if (!s.ok()) {
            ADD_FAILURE() << s.error().to_string();
            return r;
          }
          latent = s->latent, eos = is_end_of_speech(s->eos_logits, config.eos_threshold);
        }
        EXPECT_EQ(latent.shape(), (Shape{1, 1, 4}));
        r.latents.push_back(latent.to_vector());
        r.eos.push_back(eos);
        in = StepInput::previous(latent);
      }
      // 10 prompt positions plus one for each of the 6 frames.
      EXPECT_EQ(state.transformer_state.pos(), 16u);
      EXPECT_EQ(primed.transformer_state.pos(), 10u);
      return r;
    };
    for (bool guided : {false, true}) {
      // a against b varies the thread count, a against c repeats the same run. The comparison is
      // by value, so a NaN in any latent would fail it too.
      const Run a = run(1, guided), b = run(4, guided), c = run(1, guided);
      EXPECT_EQ(a.latents, b.latents);
      EXPECT_EQ(a.latents, c.latents);
      EXPECT_EQ(a.eos, b.eos);
      EXPECT_EQ(a.eos, c.eos);
      // Guards against a model that repeats one frame, for which the equalities above would hold
      // trivially.
      EXPECT_NE(a.latents[0], a.latents[1]);
    }
  }
}

}  // namespace
}  // namespace vask

/*
 * Loads conditioners from small weights written into a test store and compares their output with
 * values worked out by hand from those same weights. The text conditioner tests build one table
 * directly under "c". The named condition tests go from a configuration through add_weights, which
 * writes the tensors that configuration calls for, to Conditioners::load and then sum. Failures
 * are compared by their full message, so the wording is part of what is fixed here. The last tests
 * cover the two free helpers, sin_embedding and parse_condition_number, and the one-call
 * load_summed_conditions.
 */
#include "vask/src/conditioners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vask/src/fake_tokenizers_test_util.h"
#include "vask/src/flow_weights_test_util.h"
#include "vask/src/tts_model.h"

namespace vask {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using testing::TestWeights;

// Even and at least 4, so a continuous conditioner of this same dim passes sin_embedding and needs
// no projection.
constexpr int64_t kWidth = 6;  // model width of these tests

// Copies one row out of a row-major table; the caller keeps `row` inside it, since nothing is
// checked. The width is an argument because a table may be narrower than the model.
std::vector<float> row_of(const std::vector<float>& table, int64_t width, int64_t row) {
  return {table.begin() + row * width, table.begin() + (row + 1) * width};
}

// ---- text conditioner ----

TEST(LUTConditioner, LooksUpRowsAndRejectsIdsPastTheTable) {
  // Both layouts run the same checks, because a padding row lengthens the table but must not
  // change which ids are accepted.
  for (bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "with learnt padding" : "without learnt padding");
    TestWeights w;
    w.add("c.embed.weight", {5, kWidth});
    if (padding) w.add("c.learnt_padding", {1, 1, kWidth});
    WeightPath root = w.open();
    auto c = LUTConditioner::load(root.pp("c"), 4, nullptr, kWidth, kWidth);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // With n_bins 4 the table has 5 addressable rows; padding makes it 6 while id_limit stays 5.
    EXPECT_EQ(c->table().dim(0), padding ? 6 : 5);
    EXPECT_EQ(c->learnt_padding().has_value(), padding);
    EXPECT_EQ(c->id_limit(), 5u);

    // Id 4 is the last one accepted, and it appears twice so that a repeated id has to give its
    // row again, in the order asked.
    const std::vector<TokenId> ids = {4, 0, 4, 2};
    auto e = c->embed_tokens(ids);
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    EXPECT_EQ(e->shape(), (Shape{1, 4, kWidth}));
    std::vector<float> want;
    for (TokenId id : ids) {
      const std::vector<float> r = row_of(w.values("c.embed.weight"), kWidth, id);
      want.insert(want.end(), r.begin(), r.end());
    }
    // Compared exactly: without a projection the rows come out as they were stored.
    EXPECT_EQ(e->to_vector(), want);

    auto empty = c->embed_tokens({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->shape(), (Shape{1, 0, kWidth}));

    // Id 5 is the first past the limit, and with padding it is the index of the padding row, which
    // still has to be refused. In {3, 9, 12} the 3 is accepted and the message names 9, the first
    // bad id, not 12.
    for (auto [bad, named] : {std::pair<std::vector<TokenId>, int>{{5}, 5}, {{3, 9, 12}, 9}}) {
      auto r = c->embed_tokens(bad);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(),
                "token id " + std::to_string(named) +
                    " is past this checkpoint's 5-entry embedding table: the tokenizer.json does "
                    "not belong to this checkpoint");
    }
  }
}

TEST(LUTConditioner, ProjectsTheTableButNotThePaddingRow) {
  // Narrower than the model, so the table only fits after "output_proj.weight" has been applied.
  constexpr int64_t kDim = 3;
  TestWeights w;
  w.add("c.embed.weight", {3, kDim});
  w.add("c.learnt_padding", {1, 1, kWidth});
  w.add("c.output_proj.weight", {kWidth, kDim});
  WeightPath root = w.open();
  auto c = LUTConditioner::load(root.pp("c"), 2, nullptr, kDim, kWidth);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  // Shows that load asked the store for the table, the padding and the projection.
  EXPECT_TRUE(w.store().unused_names().empty());
  // Three rows from n_bins 2, plus the padding row, already at the model width.
  ASSERT_EQ(c->table().shape(), (Shape{4, kWidth}));

  const std::vector<float>& table = w.values("c.embed.weight");
  const std::vector<float>& proj = w.values("c.output_proj.weight");
  const std::vector<TokenId> id = {1};
  auto e = c->embed_tokens(id);
  ASSERT_TRUE(e.ok());
  const std::vector<float> got = e->to_vector();
  for (int64_t o = 0; o < kWidth; ++o) {
    double want = 0;
    // Row 1 starts at table[kDim]. Output o is the dot product of that row with row o of the
    // projection. The sum here is taken in double, so the comparison allows for float rounding.
    for (int64_t i = 0; i < kDim; ++i) want += double(table[kDim + i]) * proj[o * kDim + i];
    EXPECT_NEAR(got[o], want, 1e-5);
  }
  // Row 3 is the padding row. It equals the stored values exactly, so it was appended after the
  // projection and not passed through it.
  EXPECT_EQ(row_of(c->table().to_vector(), kWidth, 3), w.values("c.learnt_padding"));
  EXPECT_EQ(c->learnt_padding()->shape(), (Shape{1, 1, kWidth}));
}

TEST(LUTConditioner, WidthMismatchWithoutProjection) {
  // Without padding the load succeeds and lookups fail; with it the load fails.
  for (bool padding : {false, true}) {
    TestWeights w;
    // Width 4 against a model width of 6, with no projection to bridge them.
    w.add("c.embed.weight", {3, 4});
    if (padding) w.add("c.learnt_padding", {1, 1, kWidth});
    WeightPath root = w.open();
    auto c = LUTConditioner::load(root.pp("c"), 2, nullptr, 4, kWidth);
    // A padding row of 6 values cannot be appended to rows of 4, so the mismatch already shows at
    // load.
    if (padding) {
      EXPECT_FALSE(c.ok());
      continue;
    }
    ASSERT_TRUE(c.ok());
    // No ids means no row is looked up, so the result is an empty tensor of the model width and
    // the table's width does not matter.
    EXPECT_TRUE(c->embed_tokens({}).ok());
    const std::vector<TokenId> id = {0};
    EXPECT_FALSE(c->embed_tokens(id).ok());
  }
}

TEST(LUTConditioner, TokenizesThroughItsTokenizer) {
  TestWeights w;
  w.add("c.embed.weight", {3, kWidth});
  WeightPath root = w.open();
  // A null tokenizer is accepted at load; only tokenize() needs one.
  auto bare = LUTConditioner::load(root.pp("c"), 2, nullptr, kWidth, kWidth);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->tokenizer(), nullptr);
  auto r = bare->tokenize("hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "No tokenizer available for LUTConditioner");

  auto tok = std::make_shared<testing::CharTokenizer>();
  tok->fail_on("!");
  auto with = LUTConditioner::load(root.pp("c"), 2, tok, kWidth, kWidth);
  ASSERT_TRUE(with.ok());
  // The same object is held, not a copy of it.
  EXPECT_EQ(with->tokenizer(), tok.get());
  auto ids = with->tokenize("hi");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<TokenId>{'h', 'i'}));
  auto failed = with->tokenize("hi!");
  ASSERT_FALSE(failed.ok());
  // The tokenizer's own error comes through with its text unchanged.
  EXPECT_EQ(failed.error().to_string(), "cannot encode hi!");
}

// ---- named conditions ----

ConditionerConfig lut(std::string name, uint64_t n_bins, std::vector<std::string> values,
                      std::string tokenizer = "noop") {
  ConditionerConfig c;
  // The dim is fixed to the model width, so these tables need no projection. `values` fills the
  // optional even when it is empty, so a test that wants possible_values absent has to reset it
  // afterwards.
  c.kind = ConditionerConfig::Lut{std::move(name),
                                  LutConditionerConfig{n_bins, kWidth, std::move(tokenizer),
                                                       std::move(values)}};
  return c;
}

// Takes dim before scale, whereas the configuration struct lists scale_factor first; the
// initializer below swaps them.
ConditionerConfig continuous(std::string name, uint64_t dim, float scale = 1.0f,
                             float max_period = 10000.0f) {
  ConditionerConfig c;
  c.kind = ConditionerConfig::Continuous{std::move(name),
                                         ContinuousConditionerConfig{scale, dim, max_period}};
  return c;
}

// Leaving `fuser` out gives a configuration with no fuser, where names are not checked. An empty
// list gives a fuser that admits no name.
TTSConfig config_with(std::vector<ConditionerConfig> conditioners,
                      std::optional<std::vector<std::string>> fuser = std::nullopt) {
  TTSConfig c;
  c.flow_lm.d_model = kWidth;
  c.condition_provider.conditioners = std::move(conditioners);
  if (fuser) c.condition_provider.fuser = FuserConfig{*fuser};
  return c;
}

// Used whole in pp(kPrefix) by some tests and built up by three pp() calls in load(); both reach
// the same weights.
constexpr const char* kPrefix = "flow_lm.condition_provider.conditioners";

// Weights for every conditioner of `config`: lookup tables of n_bins + 1
// rows, and continuous projections when `dim` differs from the width.
void add_weights(TestWeights& w, const TTSConfig& config) {
  for (const ConditionerConfig& cc : config.condition_provider.conditioners) {
    const std::string p = std::string(kPrefix) + "." + cc.name();
    if (const auto* l = std::get_if<ConditionerConfig::Lut>(&cc.kind)) {
      w.add(p + ".embed.weight", {static_cast<int64_t>(l->lut.n_bins) + 1, kWidth});
    } else {
      const auto dim = static_cast<int64_t>(
          std::get<ConditionerConfig::Continuous>(cc.kind).continuous.dim);
      // At dim equal to the width no projection is written, and load has to manage without one.
      if (dim != kWidth) w.add(p + ".output_proj.weight", {kWidth, dim});
    }
  }
}

// Keeps the weights beside the conditioners built from them, since tests read the stored values
// and the unused names after loading. `list` starts as an error, so a load that never ran cannot
// pass an ok() check.
struct Loaded {
  TestWeights w;
  TTSConfig config;
  tensor::Result<Conditioners> list = tensor::fail("not loaded");
};

std::unique_ptr<Loaded> load(TTSConfig config) {
  auto l = std::make_unique<Loaded>();
  l->config = std::move(config);
  add_weights(l->w, l->config);
  // Belongs to no conditioner, so it has to stay unread; NoConditioners counts it as the single
  // unused name.
  l->w.add("unrelated", {1});
  WeightPath root = l->w.open();
  l->list = Conditioners::load(root.pp("flow_lm").pp("condition_provider").pp("conditioners"),
                               l->config.condition_provider, l->config.flow_lm.d_model);
  return l;
}

TEST(Conditioners, LoadRefusesWhatTheModelCannotUse) {
  // In the first case "a" is in the fuser's list and passes, so "speed" is the one reported. The
  // extra "other", which matches no conditioner, causes no error of its own.
  struct Case {
    const char* what;
    TTSConfig config;
    std::string message;
  } cases[] = {
      {"name missing from the fuser",
       config_with({lut("a", 2, {"x"}), continuous("speed", kWidth)}, {{"a", "other"}}),
       "conditioner \"speed\" is not in the fuser's sum, the only fusion supported"},
      {"empty fuser", config_with({lut("a", 2, {"x"})}, {{}}),
       "conditioner \"a\" is not in the fuser's sum, the only fusion supported"},
      {"tokenizer", config_with({lut("a", 2, {"x"}, "bpe")}),
       "unsupported tokenizer \"bpe\" for a lut conditioner"},
      {"no possible values", config_with({lut("a", 2, {})}), ""},
      {"continuous without projection", config_with({continuous("speed", 8)}),
       "conditioner of dim 8 has no output_proj to 6"},
  };
  // possible_values absent (not merely empty).
  std::get<ConditionerConfig::Lut>(cases[3].config.condition_provider.conditioners[0].kind).lut.possible_values =
      std::nullopt;
  cases[3].message = "a lut conditioner without possible_values is not supported";
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestWeights w;
    add_weights(w, c.config);
    // Only the last case has this tensor, written because its dim 8 differs from 6. Removing it
    // leaves that conditioner with no way to the model width.
    w.remove_if_present(std::string(kPrefix) + ".speed.output_proj.weight");
    WeightPath root = w.open();
    auto list = Conditioners::load(root.pp(kPrefix), c.config.condition_provider, c.config.flow_lm.d_model);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().to_string(), c.message);
  }
}

TEST(Conditioners, NoConditioners) {
  auto l = load(config_with({}));
  ASSERT_TRUE(l->list.ok());
  EXPECT_TRUE(l->list->empty());
  EXPECT_EQ(l->w.store().unused_names().size(), 1u);  // nothing read
  auto sum = l->list->sum({});
  ASSERT_TRUE(sum.ok());
  // Success with no value, which a caller can tell apart from a failure.
  EXPECT_FALSE(sum->has_value());
  // A name nobody knows is refused even when there is nothing to sum.
  auto bad = l->list->sum({{"speaker", "1"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "no conditioner named \"speaker\" in this checkpoint");
}

TEST(Conditioners, SumFailures) {
  // Five values over a table of only 4 rows: "5" is in the list at index 4 and then fails in the
  // table lookup, which is where the last case gets its message.
  auto l = load(config_with({lut("num_speakers", 3, {"1", "2", "3", "4", "5"}),
                             continuous("padding_bonus", 4), continuous("speed", kWidth)}));
  ASSERT_TRUE(l->list.ok()) << l->list.error().to_string();
  // With no values at all, "num_speakers" and "padding_bonus" fall back to their defaults and
  // "speed", which has none, is the one that fails. Spaces around a number are not trimmed.
  struct Case {
    ConditionValues values;
    std::string message;
  } cases[] = {
      {{{"speed", "1"}, {"volume", "2"}}, "no conditioner named \"volume\" in this checkpoint"},
      {{}, "conditioner \"speed\" has no default, a value has to be given for it"},
      {{{"speed", " 1"}}, "\" 1\" is not a number"},
      {{{"speed", "1 "}}, "\"1 \" is not a number"},
      {{{"speed", "1"}, {"padding_bonus", "fast"}}, "\"fast\" is not a number"},
      {{{"speed", "1"}, {"num_speakers", "Two"}},
       "\"Two\" is not one of the conditioner's values [\"1\", \"2\", \"3\", \"4\", \"5\"]"},
      {{{"speed", "1"}, {"num_speakers", "5"}},
       "token id 4 is past this checkpoint's 4-entry embedding table: the tokenizer.json does not "
       "belong to this checkpoint"},
  };
  for (const Case& c : cases) {
    auto sum = l->list->sum(c.values);
    ASSERT_FALSE(sum.ok()) << c.message;
    EXPECT_EQ(sum.error().to_string(), c.message);
  }
}

TEST(Conditioners, DefaultsAndSumsInListOrder) {
  // The default "1" stands second in the list, so it selects row 1: the position counts, not the
  // number. The fuser names the same three conditioners in another order, which load accepts.
  auto l = load(config_with({lut("num_speakers", 3, {"2", "1"}), continuous("padding_bonus", 4),
                             continuous("duration_delta", kWidth, 2.0f, 100.0f)},
                            {{"duration_delta", "padding_bonus", "num_speakers"}}));
  ASSERT_TRUE(l->list.ok()) << l->list.error().to_string();
  const Conditioners& list = *l->list;
  // Each conditioner alone: the others are left at their defaults, so compute
  // the single embeddings by hand.
  const std::vector<float> speaker =
      row_of(l->w.values(std::string(kPrefix) + ".num_speakers.embed.weight"), kWidth, 1);
  const std::vector<float>& proj = l->w.values(std::string(kPrefix) + ".padding_bonus.output_proj.weight");
  std::vector<float> bonus(kWidth);
  // The default 0.0 embeds to two cosines of 1 and two sines of 0, so only the first two of the
  // four projection columns contribute.
  for (int64_t o = 0; o < kWidth; ++o) bonus[o] = proj[o * 4 + 0] + proj[o * 4 + 1];  // (1,1,0,0)
  // The scale goes in before the embedding: 0.75 * 2 = 1.5. With three frequencies over a period
  // of 100 the divisors are 1, 10 and 100, giving the angles 1.5, 0.15 and 0.015.
  auto delta = sin_embedding(kWidth, 0.75f * 2.0f, 100.0f);
  ASSERT_TRUE(delta.ok());

  auto sum = list.sum({{"duration_delta", "0.75"}});
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  ASSERT_TRUE(sum->has_value());
  EXPECT_EQ((*sum)->shape(), (Shape{1, 1, kWidth}));
  const std::vector<float> got = (*sum)->to_vector();
  for (int64_t i = 0; i < kWidth; ++i)
    EXPECT_NEAR(got[i], speaker[i] + bonus[i] + (*delta)[i], 1e-5f) << i;

  // A continuous "0.0" without projection: width / 2 ones, then zeros.
  auto zero = load(config_with({continuous("duration_delta", kWidth)}));
  ASSERT_TRUE(zero->list.ok());
  auto z = zero->list->sum({});
  ASSERT_TRUE(z.ok() && z->has_value());
  EXPECT_EQ((*z)->to_vector(), (std::vector<float>{1, 1, 1, 0, 0, 0}));
}

TEST(Conditioners, LookupDefaultMustBeAPossibleValue) {
  auto l = load(config_with({lut("num_speakers", 3, {"2", "3"})}));
  // Load does not look at defaults; the missing "1" only shows when sum has to pick a value.
  ASSERT_TRUE(l->list.ok());
  auto sum = l->list->sum({});
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().to_string(),
            "\"1\" is not one of the conditioner's values [\"2\", \"3\"]");
}

TEST(Conditioners, ContinuousPaddingIsReadAndNarrowDimsFailOnlyWhenSummed) {
  // Neither dim can be embedded, 2 being too small and 5 odd. Both differ from the width, so both
  // get a projection and load succeeds.
  TTSConfig config = config_with({continuous("speed", 2), continuous("pitch", 5)});
  TestWeights w;
  add_weights(w, config);
  w.add(std::string(kPrefix) + ".speed.learnt_padding", {1, 1, kWidth});
  WeightPath root = w.open();
  auto list = Conditioners::load(root.pp(kPrefix), config.condition_provider, config.flow_lm.d_model);
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // The padding tensor of "speed" was read too, although it belongs to a continuous conditioner.
  EXPECT_TRUE(w.store().unused_names().empty());
  auto sum = list->sum({{"speed", "1"}, {"pitch", "1"}});
  ASSERT_FALSE(sum.ok());
  // Names 2, the dim of "speed", which is first in the configuration. In the value map "pitch"
  // sorts first, so this also fixes the order of evaluation.
  EXPECT_EQ(sum.error().to_string(), "a sinusoidal embedding needs an even dim of at least 4, got 2");
}

TEST(SinEmbedding, CosinesThenSinesOverGeometricFrequencies) {
  const float v = 0.7f, p = 50.0f;
  auto e = sin_embedding(4, v, p);
  ASSERT_TRUE(e.ok());
  // With dim 4 there are two frequencies, and their exponents 0 and 1 give the divisors 1 and p.
  EXPECT_EQ(*e, (std::vector<float>{std::cos(v), std::cos(v / p), std::sin(v), std::sin(v / p)}));
  auto zero = sin_embedding(8, 0.0f, 10000.0f);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0}));
  // 0 and 2 are even but too small, 3 and 5 are odd. At dim 2 the exponent i / (h - 1) would
  // divide by zero.
  for (uint64_t dim : {0, 2, 3, 5}) {
    auto bad = sin_embedding(dim, 1.0f, 10.0f);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(),
              "a sinusoidal embedding needs an even dim of at least 4, got " + std::to_string(dim));
  }
}

TEST(ConditionNumber, Grammar) {
  const float inf = std::numeric_limits<float>::infinity();
  // An empty `want` means the text is not a number. Going out of range is not a failure: 1e39
  // becomes infinity, 1e-50 becomes 0, and 1e-40 is kept as a subnormal float.
  struct Case {
    const char* text;
    std::optional<float> want;  // NaN: any NaN
  } cases[] = {
      {"1e0", 1.0f},  {"+1", 1.0f},    {".5", 0.5f},      {"-0.5", -0.5f},   {"5.", 5.0f},
      {"2.5E-1", 0.25f}, {"0.1", 0.1f}, {"inf", inf},     {"-Infinity", -inf}, {"NaN", std::nanf("")},
      {"1e39", inf},  {"-1e400", -inf}, {"1e-50", 0.0f},  {"1e-40", 1e-40f},
      {" 1", {}},     {"1 ", {}},      {"", {}},          {"-", {}},         {".", {}},
      {"1e", {}},     {"e5", {}},      {"+-1", {}},       {"0x10", {}},      {"nan(1)", {}},
      {"infinit", {}}, {"1,5", {}},
  };
  for (const Case& c : cases) {
    std::optional<float> got = parse_condition_number(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    // NaN compares unequal to itself, so it needs its own check.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got)) << c.text;
    } else {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(Conditioners, LoadSummedConditionsKeepsOnlyTheSum) {
  TTSConfig config = config_with({continuous("speed", kWidth)});
  // The store stays empty: at dim equal to the width this conditioner has no weights to read.
  TestWeights w;
  WeightPath root = w.open();
  auto sum = load_summed_conditions(root.pp(kPrefix), config.condition_provider, config.flow_lm.d_model, {{"speed", "0"}});
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  ASSERT_TRUE(sum->has_value());
  EXPECT_EQ((*sum)->to_vector(), (std::vector<float>{1, 1, 1, 0, 0, 0}));
  // The load step succeeds again here; the error comes from reading the value in sum.
  auto bad = load_summed_conditions(root.pp(kPrefix), config.condition_provider, config.flow_lm.d_model, {{"speed", "x"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "\"x\" is not a number");
}

}  // namespace
}  // namespace vask

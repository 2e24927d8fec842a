/*
 * Checks the convolution stacks against generated weights: module numbering, dilations, the
 * compress range, the residual formula, chunked streaming, output shapes and the refusal of a
 * foreign state. A typical test fills a TestWeights store, opens it as a weight path, loads a
 * stack or a single block from it and then either inspects the layers or runs forward with a state
 * from init_state. Expected numbers are written out by hand or computed with plain reference code,
 * apart from the chunk test, which compares the decoder with itself.
 */
#include "vask/src/seanet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "vask/src/codec.h"
#include "vask/src/codec_test_util.h"

namespace vask {
namespace {

using namespace vask::testing_util;

// A stream cut into chunks gives the bits of one call.
constexpr double kChunkTol = 0;

// The module numbers k of "{prefix}.model.{k}" among the store's names.
std::set<int> modules(const WeightStore& store, const std::string& prefix) {
  // The set merges the several weights of one module into one number. stoi stops at the first
  // character that is not a digit, so "2.conv.weight" yields 2.
  std::set<int> ks;
  const std::string head = prefix + ".model.";
  for (const std::string& n : store.names())
    if (n.rfind(head, 0) == 0) ks.insert(std::stoi(n.substr(head.size())));
  return ks;
}

CodecConfig stack_config(std::vector<uint64_t> ratios, uint64_t residual_layers) {
  CodecConfig c = small_codec();
  // One filter makes the narrowest stage a single channel wide, and compress may not exceed a
  // block's width, so it has to be 1 as well.
  c.n_filters = 1;
  c.compress = 1;
  c.dimension = 3;
  c.ratios = std::move(ratios);
  c.n_residual_layers = residual_layers;
  return c;
}

TEST(SEANet, ModulesAreNumberedWithTheActivations) {
  struct Case {
    std::vector<uint64_t> ratios;
    uint64_t residual_layers;
    std::set<int> decoder, encoder;
  };
  // The numbers missing from each set are the activations. For {2, 3} without residual blocks the
  // decoder has 0, activation 1, upsampling 2, activation 3, upsampling 4, activation 5 and the
  // last convolution 6. With no ratios there are no stages, so the 2 residual layers add nothing.
  const Case cases[] = {
      {{8, 6, 5, 4}, 1, {0, 2, 3, 5, 6, 8, 9, 11, 12, 14}, {0, 1, 3, 4, 6, 7, 9, 10, 12, 14}},
      {{2, 3}, 0, {0, 2, 4, 6}, {0, 2, 4, 6}},
      {{}, 2, {0, 2}, {0, 2}},
  };
  for (const Case& c : cases) {
    const CodecConfig cfg = stack_config(c.ratios, c.residual_layers);
    TestWeights w;
    add_seanet_decoder(w, "decoder", cfg, 5);
    add_seanet_encoder(w, "encoder", cfg);
    const WeightPath root = w.open();
    // Pins the helper's numbering to the table first; the loads below then show that the loaders
    // look up the same numbers.
    EXPECT_EQ(modules(w.store(), "decoder"), c.decoder);
    EXPECT_EQ(modules(w.store(), "encoder"), c.encoder);
    auto dec = SEANetDecoder::load(root.pp("decoder"), cfg, 5);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    auto enc = SEANetEncoder::load(root.pp("encoder"), cfg);
    ASSERT_TRUE(enc.ok()) << enc.error().to_string();
    // A successful load proves that no weight was lacking; this proves that none was left over.
    EXPECT_TRUE(w.store().unused_names().empty());
    ASSERT_EQ(dec->layers().size(), c.ratios.size());
    // Decoder stages in list order, encoder stages reversed.
    for (size_t i = 0; i < c.ratios.size(); ++i) {
      EXPECT_EQ(dec->layers()[i].upsample_conv.convtr().stride(), int64_t(c.ratios[i]));
      EXPECT_EQ(enc->layers()[i].downsample_conv.conv().stride(),
                int64_t(c.ratios[c.ratios.size() - 1 - i]));
    }
    // An empty stack maps the input straight to n_filters channels.
    if (c.ratios.empty()) {
      // With no ratios the width is n_filters * 2^0, here 1.
      EXPECT_EQ(dec->init_conv().conv().out_channels(), 1);
    }
  }
}

TEST(SEANet, ResidualBlocksDilateByTheBase) {
  CodecConfig cfg = stack_config({2}, 3);
  cfg.dilation_base = 3;
  TestWeights w;
  add_seanet_decoder(w, "decoder", cfg, 4);
  auto dec = SEANetDecoder::load(w.open().pp("decoder"), cfg, 4);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  const auto& blocks = dec->layers()[0].residuals;
  ASSERT_EQ(blocks.size(), 3u);
  // The powers 3^0, 3^1 and 3^2. They apply to the first convolution of each block; the second
  // stays at kernel 1 and dilation 1.
  const int64_t dilations[3] = {1, 3, 9};
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(blocks[j].block()[0].conv().dilation(), dilations[j]);
    EXPECT_EQ(blocks[j].block()[0].conv().kernel_size(), 3);
    EXPECT_EQ(blocks[j].block()[1].conv().dilation(), 1);
    EXPECT_EQ(blocks[j].block()[1].conv().kernel_size(), 1);
  }
}

TEST(SEANetResnetBlock, CompressMustBeFromOneToTheWidth) {
  struct Case {
    uint64_t compress;
    std::string error;
  };
  const Case cases[] = {
      {0, "the config's SEANet compress is 0; it must be from 1 to 4"},
      {5, "the config's SEANet compress is 5; it must be from 1 to 4"},
      {4, ""},  // hidden width 1
      {3, ""},  // hidden width 1, rounded down
  };
  for (const Case& c : cases) {
    TestWeights w;
    // The test must not divide by zero itself. For the refused values the weight shapes do not
    // matter, because load checks compress before it reads a weight.
    const int64_t hidden = c.compress ? 4 / static_cast<int64_t>(c.compress) : 1;
    add_conv(w, "r.block.1", hidden, 4, 3);
    add_conv(w, "r.block.3", 4, hidden, 1);
    auto b = SEANetResnetBlock::load(w.open().pp("r"), 4, {3, 1}, {1, 1}, c.compress);
    if (c.error.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().to_string();
      EXPECT_EQ(b->block()[0].conv().out_channels(), 1);
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().to_string(), c.error);
    }
  }
}

TEST(SEANetResnetBlock, AddsTheConvolvedActivationToItsInput) {
  TestWeights w;
  add_conv(w, "r.block.1", 3, 6, 3);
  add_conv(w, "r.block.3", 6, 3, 1);
  // Width 6 with compress 2 gives the 3 hidden channels of the weights above. Dilation 2 makes the
  // first convolution reach back 4 steps.
  auto b = SEANetResnetBlock::load(w.open().pp("r"), 6, {3, 1}, {2, 1}, 2);
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  auto st = b->init_state(1);
  ASSERT_TRUE(st.ok());
  const int64_t t = 9;
  const Tensor x = random_tensor({1, 6, t}, 21, 2.0f);
  auto y = b->forward(*st, x);
  ASSERT_TRUE(y.ok()) << y.error().to_string();

  // ELU with alpha 1: positive values pass, others become e^v - 1.
  auto elu_v = [](std::vector<float> v) {
    for (float& e : v) e = e > 0 ? e : std::expm1(e);
    return v;
  };
  // Puts pad zeros in front of every channel row, which is what a new stream sees as its past.
  // Rows grow from len to len + pad values.
  auto left_pad = [](const std::vector<float>& v, int64_t rows, int64_t len, int64_t pad) {
    std::vector<float> out;
    for (int64_t r = 0; r < rows; ++r) {
      out.insert(out.end(), pad, 0.0f);
      out.insert(out.end(), v.begin() + r * len, v.begin() + (r + 1) * len);
    }
    return out;
  };
  const std::vector<float> xv = x.to_vector();
  // The padding is (3 - 1) * 2 = 4, so 13 input steps give 13 - 4 = 9 outputs, as many as x has.
  const auto h = conv_ref(left_pad(elu_v(xv), 6, t, 4), 1, 6, t + 4, w.values("r.block.1.conv.weight"),
                          3, 3, 1, 2, 1, &w.values("r.block.1.conv.bias"));
  // Kernel 1 needs no padding. The input added below is the raw xv, not its activation.
  auto expect = conv_ref(elu_v(h), 1, 3, t, w.values("r.block.3.conv.weight"), 6, 1, 1, 1, 1,
                         &w.values("r.block.3.conv.bias"));
  for (size_t i = 0; i < expect.size(); ++i) expect[i] += xv[i];
  EXPECT_LE(max_diff(y->to_vector(), expect), 1e-5);
}

TEST(SEANet, DecoderChunksEqualTheWholeInput) {
  CodecConfig cfg = small_codec();
  cfg.n_residual_layers = 2;
  TestWeights w;
  add_seanet_decoder(w, "decoder", cfg, 6);
  auto dec = SEANetDecoder::load(w.open().pp("decoder"), cfg, 6);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  const Tensor x = random_tensor({1, 6, 7}, 5);
  // Each run starts from a new state, so runs do not affect each other, while the chunks within a
  // run share one state and continue each other.
  auto run = [&](const std::vector<int64_t>& chunks) {
    auto st = dec->init_state(1);
    EXPECT_TRUE(st.ok());
    std::vector<Tensor> outs;
    int64_t at = 0;
    for (int64_t n : chunks) {
      auto y = dec->forward(*st, *x.narrow(2, at, n));
      EXPECT_TRUE(y.ok()) << y.error().to_string();
      // The ratios multiply to 12, so every chunk returns its full 12 * n samples at once, even a
      // chunk of one step.
      EXPECT_EQ(y->shape(), (Shape{1, 1, 12 * n}));
      outs.push_back(*y);
      at += n;
    }
    return tensor::ops::cat(outs, 2)->to_vector();
  };
  const std::vector<float> whole = run({7});
  // Rules out silence, since two outputs of zeros would agree for any chunking.
  EXPECT_GT(max_abs(whole), 0.01);
  // Single steps put a chunk border at every position; the 3 and 4 split adds uneven, longer
  // chunks.
  EXPECT_LE(max_diff(run({1, 1, 1, 1, 1, 1, 1}), whole), kChunkTol);
  EXPECT_LE(max_diff(run({3, 4}), whole), kChunkTol);
}

TEST(SEANet, EncoderShortensTimeByTheRatios) {
  const CodecConfig cfg = small_codec();
  TestWeights w;
  add_seanet_encoder(w, "encoder", cfg);
  auto enc = SEANetEncoder::load(w.open().pp("encoder"), cfg);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string();
  auto st = enc->init_state(2);
  ASSERT_TRUE(st.ok());
  auto y = enc->forward(*st, random_tensor({2, 1, 36}, 8));
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  // 36 samples over a total ratio of 12 leave 3 steps; the 2 is the batch and the 6 the latent
  // width.
  EXPECT_EQ(y->shape(), (Shape{2, 6, 3}));
}

TEST(SEANet, StateOfAnotherStackIsRefused) {
  const CodecConfig cfg = small_codec();
  CodecConfig other = cfg;
  // Both stacks take 6 channels and lengthen time by 12, so input and output shapes agree and the
  // difference lies in the number of stages.
  other.ratios = {12};
  TestWeights w;
  add_seanet_decoder(w, "a", cfg, 6);
  add_seanet_decoder(w, "b", other, 6);
  const WeightPath root = w.open();
  auto a = SEANetDecoder::load(root.pp("a"), cfg, 6);
  auto b = SEANetDecoder::load(root.pp("b"), other, 6);
  ASSERT_TRUE(a.ok() && b.ok());
  auto st = b->init_state(1);
  ASSERT_TRUE(st.ok());
  auto y = a->forward(*st, random_tensor({1, 6, 1}, 1));
  ASSERT_FALSE(y.ok());
  // The input is valid for the first stack, so the error must come from the state.
  EXPECT_NE(y.error().to_string().find("does not match"), std::string::npos);
}

}  // namespace
}  // namespace vask

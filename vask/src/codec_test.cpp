/*
 * Builds small codecs from noise weights and checks what loading, decoding, int8 conversion and
 * encoding do with them. A test writes weights under the "codec." prefix, opens them as a store,
 * loads a decoder or encoder from that store with the same configuration, and runs random input
 * through it. The weight shapes are worked out in the helpers, so a test states the resampling
 * stride it expects and the load has to agree with it. Decoder tests share one routine that feeds
 * latents in pieces through a state the caller owns, which lets them compare chunkings, copied
 * states and float against int8 output.
 */
#include "vask/src/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/ops.h"
#include "vask/src/codec_test_util.h"

namespace vask {
namespace {

using namespace vask::testing_util;

// Decoding in pieces gives the bits of one call: sessions decode whatever
// number of frames has arrived and must still repeat exactly.
constexpr double kChunkTol = 0;

// Tests fill this by position, so the field order matters: {2, true, false} is stride 2, a stored
// bias and no surplus weight.
struct Build {
  uint64_t upsample_stride = 0;  // 0: none
  bool quantizer_bias = false;
  bool extra_upsample_weight = false;  // store one even when not expected
};

// The stride in `b` is not derived from `c`: the caller has to pass the one codec_resampling will
// find, because it fixes the stored kernel length of 2 * stride.
void add_decoder(TestWeights& w, const CodecConfig& c, const Build& b) {
  const uint64_t width = c.decoder_dimension.value_or(c.dimension);
  add_seanet_decoder(w, "codec.decoder", c, static_cast<int64_t>(width));
  const auto qo = static_cast<int64_t>(c.quantizer_output_dimension);
  w.add("codec.quantizer.output_proj.weight", {qo, static_cast<int64_t>(c.quantizer_dimension), 1});
  if (b.quantizer_bias) w.set("codec.quantizer.output_proj.bias", {qo}, noise(qo, 2, 1.0f));
  add_transformer(w, "codec.decoder_transformer", c, c.dimension, width);
  // A surplus weight gets stride 2, so kernel 4. A nonzero upsample_stride wins over the flag, and
  // with neither set no upsampling weight is written.
  const uint64_t s = b.upsample_stride ? b.upsample_stride : (b.extra_upsample_weight ? 2 : 0);
  if (s)
    w.add("codec.upsample.convtr.convtr.weight",
          {static_cast<int64_t>(c.dimension), 1, static_cast<int64_t>(2 * s)}, 0, 2.0f);
}

// The ratios multiply to 960, so the step rate is 24000 / 960 = 25 and a frame rate of 12.5 gives
// stride 2. One filter keeps the stack cheap, but its last layer is then one channel wide, which
// is why compress is 1: small_codec's 2 would give the residual block 1 / 2 = 0 hidden channels.
CodecConfig reference_ratios(double frame_rate) {
  CodecConfig c = small_codec();
  c.sample_rate = 24000;
  c.frame_rate = frame_rate;
  c.ratios = {8, 6, 5, 4};
  c.n_filters = 1;
  c.compress = 1;
  return c;
}

// Advances `st` by the sum of `chunks` and returns all samples as one flat list. Frames beyond
// that sum are not decoded. A failed step records a test failure and returns an empty list, which
// max_diff then reports as infinitely far from any real output.
std::vector<float> decode(const CodecDecoder& dec, CodecDecoderState& st, const Tensor& latents,
                          const std::vector<int64_t>& chunks) {
  std::vector<Tensor> outs;
  int64_t at = 0;
  for (int64_t n : chunks) {
    auto y = dec.decode_from_latent_step(st, *latents.narrow(2, at, n));
    EXPECT_TRUE(y.ok()) << y.error().to_string();
    if (!y.ok()) return {};
    EXPECT_EQ(y->shape(), (Shape{latents.dim(0), 1, n * dec.hop()}));
    outs.push_back(*y);
    at += n;
  }
  // Joining along time before flattening keeps each stream's samples together. With a batch of 2,
  // appending the flattened pieces would interleave the streams and the order would depend on the
  // chunking.
  return tensor::ops::cat(outs, 2)->to_vector();
}

TEST(CodecDecoder, HopAndUpsamplingFollowTheRates) {
  struct Case {
    const char* name;
    CodecConfig config;
    uint64_t stride;  // upsampling stride, 0 for none
    int64_t hop;
  };
  CodecConfig truncated = small_codec();
  // 200 / 2.9 is about 68.97 frames per second. The ratio 2.9 is cut to 2 and not rounded to 3, so
  // the hop is 2 * 12 = 24.
  truncated.frame_rate = 200.0 / 2.9;  // step rate / frame rate = 2.9
  CodecConfig no_ratios = small_codec();
  // An empty product is 1, so the step rate equals the sample rate: 48 / 24 gives stride 2, and
  // the hop is that stride alone.
  no_ratios.ratios = {};
  no_ratios.sample_rate = 48;
  no_ratios.frame_rate = 24.0;
  const Case cases[] = {
      {"24000 Hz at 12.5", reference_ratios(12.5), 2, 1920},
      {"24000 Hz at 25", reference_ratios(25.0), 0, 960},
      {"24000 Hz at 25.005", reference_ratios(25.005), 0, 960},
      {"stride 2.9 cut to 2", truncated, 2, 24},
      {"no ratios", no_ratios, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWeights w;
    // When no upsampling is expected, a weight for it is stored all the same. Its name must then
    // turn up among the unused ones, which shows that the rates decide and not the presence of the
    // weight.
    add_decoder(w, c.config, {c.stride, false, c.stride == 0});
    auto dec = CodecDecoder::load(w.open().pp("codec"), c.config);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    EXPECT_EQ(dec->hop(), c.hop);
    EXPECT_EQ(dec->upsample().has_value(), c.stride != 0);
    if (c.stride) {
      EXPECT_EQ(dec->upsample()->convtr().convtr().stride(), int64_t(c.stride));
      EXPECT_TRUE(w.store().unused_names().empty());
    } else {
      EXPECT_EQ(w.store().unused_names(),
                std::vector<std::string>{"codec.upsample.convtr.convtr.weight"});
    }
    EXPECT_EQ(dec->sample_rate(), c.config.sample_rate);
    EXPECT_EQ(dec->frame_rate(), c.config.frame_rate);
    auto st = dec->init_state(1, 0);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(st->upsample.has_value(), c.stride != 0);
    const Tensor latents = random_tensor({1, 6, 4}, 3);
    // Pieces of unequal length on one state: 1 + 3 frames must give 4 * hop samples in total.
    const std::vector<float> pcm = decode(*dec, *st, latents, {1, 3});
    EXPECT_EQ(static_cast<int64_t>(pcm.size()), 4 * c.hop);
  }
}

TEST(CodecDecoder, FramesInPiecesEqualOneCall) {
  const CodecConfig cfg = small_codec();
  TestWeights w;
  add_decoder(w, cfg, {2, false, false});
  auto dec = CodecDecoder::load(w.open().pp("codec"), cfg);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  // Eight frames, sixteen transformer steps: well past the context of 5.
  const Tensor latents = random_tensor({2, 6, 8}, 4, 2.0f);
  // Each run starts from its own fresh state, so the chunking is the only difference between the
  // results.
  auto run = [&](const std::vector<int64_t>& chunks) {
    auto st = dec->init_state(2, 0);
    EXPECT_TRUE(st.ok());
    return decode(*dec, *st, latents, chunks);
  };
  const std::vector<float> whole = run({8});
  // Guards the comparisons below: silent or empty output would otherwise match itself and pass.
  EXPECT_GT(max_abs(whole), 1e-3);
  EXPECT_LE(max_diff(run({1, 1, 1, 1, 1, 1, 1, 1}), whole), kChunkTol);
  EXPECT_LE(max_diff(run({3, 5}), whole), kChunkTol);
}

TEST(CodecDecoder, CopiedStatesAreSnapshots) {
  const CodecConfig cfg = small_codec();
  TestWeights w;
  add_decoder(w, cfg, {2, false, false});
  auto dec = CodecDecoder::load(w.open().pp("codec"), cfg);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  const Tensor chunk1 = random_tensor({1, 6, 3}, 5), chunk2 = random_tensor({1, 6, 2}, 6);
  auto pristine = dec->init_state(1, 0);
  ASSERT_TRUE(pristine.ok());

  CodecDecoderState a = pristine->clone();
  const std::vector<float> first = decode(*dec, a, chunk1, {3});
  // Taken mid-stream, after three frames. `a` is decoded further before `b` is used, so a step
  // that wrote into shared tensors would make the two results differ.
  CodecDecoderState b = a.clone();
  const std::vector<float> from_a = decode(*dec, a, chunk2, {2});
  const std::vector<float> from_b = decode(*dec, b, chunk2, {2});
  EXPECT_EQ(from_a, from_b);

  // The pristine state never moved: a chunk decoded after a reset is the
  // chunk decoded on a state that never saw anything else.
  CodecDecoderState reset = pristine->clone();
  auto fresh = dec->init_state(1, 0);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(decode(*dec, reset, chunk2, {2}), decode(*dec, *fresh, chunk2, {2}));
  // A second copy taken after all the decoding above must still reproduce the very first chunk bit
  // for bit.
  CodecDecoderState again = pristine->clone();
  EXPECT_EQ(decode(*dec, again, chunk1, {3}), first);
}

TEST(CodecDecoder, OptionalPartsFollowTheConfig) {
  struct Case {
    const char* name;
    bool quantizer_bias;
    std::optional<uint64_t> decoder_dimension;
    std::optional<Gelu> gelu;
    Gelu expect_gelu;
  };
  const Case cases[] = {
      {"defaults", false, std::nullopt, std::nullopt, Gelu::kErf},
      {"bias, erf", true, std::nullopt, Gelu::kErf, Gelu::kErf},
      {"decoder width, tanh", false, 10, Gelu::kTanh, Gelu::kTanh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecConfig cfg = small_codec();
    cfg.decoder_dimension = c.decoder_dimension;
    cfg.gelu = c.gelu;
    TestWeights w;
    add_decoder(w, cfg, {2, c.quantizer_bias, false});
    auto dec = CodecDecoder::load(w.open().pp("codec"), cfg);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    EXPECT_TRUE(w.store().unused_names().empty());
    for (const StreamingTransformerLayer& l : dec->transformer().transformer().layers())
      EXPECT_EQ(l.gelu(), c.expect_gelu);
    // 6 is small_codec's dimension, the width used when decoder_dimension is not set.
    const int64_t width = static_cast<int64_t>(c.decoder_dimension.value_or(6));
    EXPECT_EQ(dec->decoder().init_conv().in_channels(), width);

    // The projection is a pointwise convolution plus the stored bias.
    auto q = dec->quantizer().forward(*Tensor::zeros({1, 4, 2}));
    ASSERT_TRUE(q.ok()) << q.error().to_string();
    // Zero input leaves only the bias. The output is (1, 6, 2), so two consecutive values belong
    // to one channel: index 7 is channel 7 / 2 = 3.
    std::vector<float> expect(12, 0.0f);
    if (c.quantizer_bias)
      for (int i = 0; i < 12; ++i) expect[i] = w.values("codec.quantizer.output_proj.bias")[i / 2];
    EXPECT_EQ(q->to_vector(), expect);

    auto st = dec->init_state(1, 0);
    ASSERT_TRUE(st.ok());
    auto pcm = dec->decode_from_latent_step(*st, random_tensor({1, 6, 2}, 1));
    ASSERT_TRUE(pcm.ok()) << pcm.error().to_string();
    // Two frames of 24 samples. The hop does not depend on the decoder width, the bias or the
    // GELU.
    EXPECT_EQ(pcm->shape(), (Shape{1, 1, 48}));
  }
}

TEST(CodecDecoder, UnusableFrameRatesAreRefused) {
  struct Case {
    double frame_rate;
    std::vector<uint64_t> ratios;
    std::string error;
  };
  // The step rate is 2400 / 12 = 200. At 300 frames per second the stride 200 / 300 is cut to 0;
  // at 1e-30 it would be 2e32, far above the signed 64-bit limit of about 9.2e18. A ratio of 0
  // makes the product 0, so there is no step rate to work from.
  const Case cases[] = {
      {300.0, {4, 3}, "frame rate 300 is above its step rate 200"},
      {1e-30, {4, 3}, "frame rate 1e-30 is too far below its step rate 200"},
      {100.0, {4, 0}, "stride"},
  };
  for (const Case& c : cases) {
    CodecConfig cfg = small_codec();
    cfg.frame_rate = c.frame_rate;
    cfg.ratios = c.ratios;
    TestWeights w;
    // No upsampling weight is stored here, so the message is checked as well: a load that failed
    // for a missing weight would not contain the expected text.
    add_decoder(w, cfg, {0, false, false});
    auto dec = CodecDecoder::load(w.open().pp("codec"), cfg);
    ASSERT_FALSE(dec.ok()) << c.frame_rate;
    EXPECT_NE(dec.error().to_string().find(c.error), std::string::npos) << dec.error().to_string();
  }
}

// ---------------------------------------------------------------- int8

// A codec whose transformer, first convolution (32 channels, kernel 3) and
// first transposed convolution (64 inputs) all take int8 forms.
CodecConfig q8_codec() {
  // The sizes meet the int8 rules: the first convolution has 3 * 32 = 96 inputs per output, the
  // first transposed one 16 * 2 * 2 = 64 inputs with kernel 4 at stride 2, and the transformer
  // width is 32. Changing one of them can turn a conversion into a refusal.
  CodecConfig c = small_codec();
  c.dimension = 32;
  c.quantizer_output_dimension = 32;
  c.n_filters = 16;
  c.ratios = {2, 3};
  c.sample_rate = 2400;
  c.frame_rate = 100.0;  // step rate 400: upsampling stride 4, hop 24
  c.kernel_size = 3;
  c.transformer_d_model = 32;
  c.transformer_num_layers = 2;
  c.transformer_dim_feedforward = 64;
  c.transformer_context = 6;
  return c;
}

// Root of the summed squared error over the summed squared reference, so 0.05 means an error of 5
// percent of the signal. `got` must be at least as long as `ref`. An all-zero reference matched
// exactly gives NaN, which fails both bounds the caller checks.
double rel_rms(const std::vector<float>& got, const std::vector<float>& ref) {
  double err = 0, norm = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    err += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
    norm += double(ref[i]) * ref[i];
  }
  return std::sqrt(err / norm);
}

// True if a single int8 form is found. All transposed convolutions of the SEANet decoder are
// looked at, not just the first; for the transformer it looks at the feed-forward forms and not at
// the attention projections.
bool any_q8(const CodecDecoder& dec) {
  bool any = dec.decoder().init_conv().conv().q8().has_value();
  for (const auto& layer : dec.decoder().layers())
    any |= layer.upsample_conv.convtr().q8().has_value();
  for (const StreamingTransformerLayer& l : dec.transformer().transformer().layers())
    any |= l.ff_q8().has_value();
  return any;
}

TEST(CodecDecoder, Int8ModeConvertsTransformerFirstConvAndFirstUpsampling) {
  const CodecConfig cfg = q8_codec();
  TestWeights w;
  add_decoder(w, cfg, {4, false, false});
  auto dec = CodecDecoder::load(w.open().pp("codec"), cfg);
  ASSERT_TRUE(dec.ok()) << dec.error().to_string();
  const Tensor latents = random_tensor({1, 32, 6}, 12, 2.0f);
  auto run = [&](const std::vector<int64_t>& chunks) {
    auto st = dec->init_state(1, 0);
    EXPECT_TRUE(st.ok());
    return decode(*dec, *st, latents, chunks);
  };
  // The reference has to be taken before quantize_q8, which changes the decoder in place.
  const std::vector<float> ref = run({6});

  ASSERT_TRUE(dec->quantize_q8().ok());
  EXPECT_TRUE(dec->decoder().init_conv().conv().q8().has_value());
  EXPECT_TRUE(dec->decoder().layers()[0].upsample_conv.convtr().q8().has_value());
  // The second transposed convolution has 32 inputs, kernel 6 and stride 3, so it would meet the
  // same size rules. It stays in float because only the first layer is converted, as does the
  // codec's own upsampling.
  EXPECT_FALSE(dec->decoder().layers()[1].upsample_conv.convtr().q8().has_value());
  EXPECT_FALSE(dec->upsample()->convtr().convtr().q8().has_value());
  for (const StreamingTransformerLayer& l : dec->transformer().transformer().layers()) {
    EXPECT_TRUE(l.ff_q8().has_value());
    EXPECT_TRUE(std::get<CodecStreamingMultiheadAttention>(l.self_attn()).proj_q8().has_value());
  }
  const std::vector<float> once = run({6});
  // A difference of exactly 0 would mean the float path was still in use.
  EXPECT_GT(rel_rms(once, ref), 0.0);
  EXPECT_LT(rel_rms(once, ref), 0.05);
  // The chunking guarantee has to hold bit for bit through the int8 forms too.
  EXPECT_LE(max_diff(run({1, 2, 3}), once), kChunkTol);
  // Converting again rebuilds the same forms.
  ASSERT_TRUE(dec->quantize_q8().ok());
  EXPECT_EQ(run({6}), once);
}

TEST(CodecDecoder, Int8ModeRefusalsChangeNothing) {
  struct Case {
    const char* name;
    CodecConfig config;
    std::string error;  // empty: converts
  };
  CodecConfig no_ratios = q8_codec();
  no_ratios.ratios = {};
  // With no ratios the first convolution has 48 outputs, which would be refused as the input count
  // of a transposed convolution. Its own rule concerns the 3 * 32 = 96 inputs per output, so this
  // case converts. A sample rate of 400 keeps the step rate at 400.
  no_ratios.n_filters = 48;  // no transposed convolution to check
  no_ratios.sample_rate = 400;
  CodecConfig conv84 = q8_codec();
  conv84.decoder_dimension = 12;
  // 7 * 12 = 84 inputs per output is not a multiple of 32, while the transposed convolution keeps
  // its valid 64 inputs, so only the first convolution can be the cause.
  conv84.kernel_size = 7;
  CodecConfig tr48 = q8_codec();
  // One ratio doubles the filters once: 24 * 2 = 48 inputs. The sample rate drops to 800 so that
  // 800 / 2 is still a step rate of 400.
  tr48.n_filters = 24;
  tr48.ratios = {2};
  tr48.sample_rate = 800;
  CodecConfig narrow_tf = q8_codec();
  // Both convolutions stay valid here, so the error comes from the transformer. The checks after
  // it show that neither convolution was left converted.
  narrow_tf.transformer_d_model = 8;
  const Case cases[] = {
      {"no ratios", no_ratios, ""},
      {"84 inputs per output", conv84,
       "cannot quantize a conv with stride 1, 1 groups and 84 inputs per output"},
      {"48 inputs", tr48,
       "cannot quantize a transposed conv with kernel 4, stride 2, 1 groups and 48 inputs"},
      {"transformer width 8", narrow_tf, "multiple of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWeights w;
    // All four configurations have step rate 400 and frame rate 100, so stride 4 fits each of
    // them.
    add_decoder(w, c.config, {4, false, false});
    auto dec = CodecDecoder::load(w.open().pp("codec"), c.config);
    ASSERT_TRUE(dec.ok()) << dec.error().to_string();
    const Tensor latents = random_tensor({1, 32, 2}, 13);
    auto before_st = dec->init_state(1, 0);
    const std::vector<float> before = decode(*dec, *before_st, latents, {2});
    auto r = dec->quantize_q8();
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_TRUE(dec->decoder().init_conv().conv().q8().has_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(any_q8(*dec));
    auto after_st = dec->init_state(1, 0);
    // Exact equality, on a fresh state like the run before: a refused conversion must leave the
    // float results bit for bit the same.
    EXPECT_EQ(decode(*dec, *after_st, latents, {2}), before);
  }
}

// ------------------------------------------------------------------ encoder

void add_encoder(TestWeights& w, const CodecConfig& c, uint64_t stride) {
  add_seanet_encoder(w, "codec.encoder", c);
  add_transformer(w, "codec.encoder_transformer", c, c.dimension, c.dimension);
  if (stride) {
    const auto dim = static_cast<int64_t>(c.dimension);
    // One group per channel leaves a single input channel per filter; otherwise there is one group
    // and a filter spans all `dim` channels.
    const int64_t in_g = c.downsample_channel_wise ? 1 : dim;
    w.add("codec.downsample.conv.conv.weight",
          {static_cast<int64_t>(c.inner_dim.value_or(c.dimension)), in_g,
           static_cast<int64_t>(2 * stride)});
  }
}

TEST(CodecEncoder, ClipsArePaddedToWholeFrames) {
  struct Case {
    const char* name;
    double frame_rate;
    bool channel_wise;
    std::optional<uint64_t> inner_dim;
    int64_t samples, frames, width;
  };
  // At 12.5 frames per second a frame is 24000 / 12.5 = 1920 samples, and the count is rounded up:
  // 30000 / 1920 = 15.625 gives 16 frames, 1921 samples give 2 and 100 give 1. At 25 a frame is
  // 960 samples, so 1920 samples make 2.
  const Case cases[] = {
      {"30000 samples", 12.5, false, std::nullopt, 30000, 16, 6},
      {"whole frames", 12.5, false, std::nullopt, 3840, 2, 6},
      {"one sample over", 12.5, false, std::nullopt, 1921, 2, 6},
      {"shorter than a frame", 12.5, false, std::nullopt, 100, 1, 6},
      {"per channel, inner width", 12.5, true, 12, 1920, 1, 12},
      {"inner width", 12.5, false, 4, 1920, 1, 4},
      {"no downsampling", 25.0, false, std::nullopt, 1920, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecConfig cfg = reference_ratios(c.frame_rate);
    cfg.downsample_channel_wise = c.channel_wise;
    cfg.inner_dim = c.inner_dim;
    // The step rate is 25, so 12.5 needs stride 2 and 25 needs no resampling.
    const uint64_t stride = c.frame_rate == 12.5 ? 2 : 0;
    TestWeights w;
    add_encoder(w, cfg, stride);
    auto enc = CodecEncoder::load(w.open().pp("codec"), cfg);
    ASSERT_TRUE(enc.ok()) << enc.error().to_string();
    EXPECT_TRUE(w.store().unused_names().empty());
    EXPECT_EQ(enc->downsample().has_value(), stride != 0);
    if (stride) {
      EXPECT_EQ(enc->downsample()->conv().conv().groups(), c.channel_wise ? 6 : 1);
    }
    EXPECT_EQ(enc->frame_size(), c.frame_rate == 12.5 ? 1920 : 960);
    for (const StreamingTransformerLayer& l : enc->transformer().transformer().layers())
      EXPECT_EQ(l.gelu(), Gelu::kErf);
    auto z = enc->encode_to_latent(random_tensor({1, 1, c.samples}, 7));
    ASSERT_TRUE(z.ok()) << z.error().to_string();
    EXPECT_EQ(z->shape(), (Shape{1, c.width, c.frames}));
  }
}

TEST(CodecEncoder, EncodingDependsOnlyOnTheClip) {
  const CodecConfig cfg = reference_ratios(12.5);
  TestWeights w;
  add_encoder(w, cfg, 2);
  auto enc = CodecEncoder::load(w.open().pp("codec"), cfg);
  ASSERT_TRUE(enc.ok()) << enc.error().to_string();
  // 2500 samples fill up to 2 frames and 4000 to 3, so the clip encoded in between differs in
  // length as well as content.
  const Tensor a = random_tensor({1, 1, 2500}, 1), b = random_tensor({1, 1, 4000}, 2);
  auto first = enc->encode_to_latent(a);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(enc->encode_to_latent(b).ok());
  auto again = enc->encode_to_latent(a);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->to_vector(), again->to_vector());
  // Padding is zeros: the clip and the clip padded by hand encode alike.
  auto padded = enc->encode_to_latent(*tensor::ops::pad_zeros(a, 2, 0, 3840 - 2500));
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(first->to_vector(), padded->to_vector());
  // A clip without samples and one that lacks the (B, channels, T) rank must come back as errors,
  // not as empty latents.
  EXPECT_FALSE(enc->encode_to_latent(random_tensor({1, 1, 0}, 1)).ok());
  EXPECT_FALSE(enc->encode_to_latent(random_tensor({1, 10}, 1)).ok());
}

}  // namespace
}  // namespace vask

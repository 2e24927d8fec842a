/*
 * Holds the streaming layers to two standards: a stream fed in pieces must match one call bit for
 * bit, and that one call must match a reference worked out from the same weights. The helpers push
 * a signal through a single state chunk by chunk and join the outputs along time, so a fault in
 * what the state carries shows up at a chunk seam. Other tests compare storage to prove that
 * refused input leaves the state as it was, and check loading, layer limits and ELU. The int8
 * forms are measured against the float result of the same layer, then put through the chunking
 * check themselves.
 */
#include "vask/src/conv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/ops.h"
#include "vask/src/codec_test_util.h"

namespace vask {
namespace {

using namespace vask::testing_util;

// A stream cut into chunks gives the bits of one call.
constexpr double kChunkTol = 0;
// Float sums against the double reference.
constexpr double kRefTol = 1e-5;

// One layer shape with the chunk lengths that stream through it. The expected context is (kernel −
// 1) · dilation − stride + 1, so kernel 6, stride 3, dilation 1 gives 5 − 3 + 1 = 3.
struct ConvCase {
  const char* name;
  int64_t cin, cout, kernel, stride, dilation, groups;
  PadMode mode;
  int64_t context;  // expected
  // Each length is a whole multiple of the stride; otherwise chunked and one-shot output need not
  // agree.
  std::vector<int64_t> chunks;
};

// Runs `chunks` through one state and returns the outputs joined along time.
std::vector<float> run_chunks(const StreamingConv1d& conv, const Tensor& x,
                              const std::vector<int64_t>& chunks) {
  auto st = conv.init_state(static_cast<uint64_t>(x.dim(0)));
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. A refused
  // chunk therefore returns an empty vector by hand further down.
  EXPECT_TRUE(st.ok());
  std::vector<Tensor> outs;
  int64_t at = 0;
  for (int64_t n : chunks) {
    auto part = x.narrow(2, at, n);
    EXPECT_TRUE(part.ok());
    auto y = conv.forward(*st, *part);
    EXPECT_TRUE(y.ok()) << y.error().to_string();
    if (!y.ok()) return {};
    outs.push_back(*y);
    at += n;
  }
  auto joined = tensor::ops::cat(outs, 2);
  EXPECT_TRUE(joined.ok());
  return joined->to_vector();
}

TEST(StreamingConv1d, ChunksEqualWholeSignalAndPlainConvolution) {
  // Some chunks are shorter than the context: with context 4, a first chunk of 1 leaves a state
  // that still mixes padding with real samples. The 40-sample chunk covers the opposite case, a
  // chunk far longer than the context of 6.
  const ConvCase cases[] = {
      {"pointwise", 8, 16, 1, 1, 1, 1, PadMode::kZeros, 0, {3, 5}},
      {"dilated", 8, 16, 3, 1, 2, 1, PadMode::kZeros, 4, {1, 4, 7}},
      {"strided 2r", 8, 16, 4, 2, 1, 1, PadMode::kZeros, 2, {2, 6, 4}},
      {"grouped, long chunk", 8, 16, 7, 1, 1, 2, PadMode::kZeros, 6, {5, 1, 40}},
      {"depthwise", 6, 6, 3, 1, 1, 6, PadMode::kZeros, 2, {2, 3}},
      {"replicate, context 4", 8, 16, 3, 1, 2, 1, PadMode::kReplicate, 4, {3, 5}},
      {"replicate, context 1", 4, 8, 2, 1, 1, 1, PadMode::kReplicate, 1, {1, 2, 3}},
      {"replicate, strided", 8, 16, 6, 3, 1, 1, PadMode::kReplicate, 3, {3, 9}},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestWeights w;
    // Bias goes with zero padding here, so the replicate rows also cover layers without one.
    add_conv(w, "layer", c.cout, c.cin / c.groups, c.kernel, c.mode == PadMode::kZeros);
    auto conv = StreamingConv1d::load(w.open().pp("layer"), c.cin, c.cout, c.kernel, c.stride,
                                      c.dilation, c.mode, c.groups, c.mode == PadMode::kZeros);
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    // Nothing left unused means the load consumed each stored tensor, the bias included.
    EXPECT_TRUE(w.store().unused_names().empty());
    auto st = conv->init_state(2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->prev_xs.shape(), (Shape{2, c.cin, c.context}));

    int64_t total = 0;
    for (int64_t n : c.chunks) total += n;
    const Tensor x = random_tensor({2, c.cin, total}, 17);
    const std::vector<float> whole = run_chunks(*conv, x, {total});
    // The carried context makes the count exact: (total + context − (kernel − 1) · dilation − 1) /
    // stride + 1 reduces to total / stride. The strided replicate row feeds 12 samples at stride 3
    // and gets 4 per channel.
    ASSERT_EQ(static_cast<int64_t>(whole.size()), 2 * c.cout * (total / c.stride));
    EXPECT_LE(max_diff(run_chunks(*conv, x, c.chunks), whole), kChunkTol);

    // The stream is the signal behind `context` zeros, or behind copies of its
    // first sample.
    const std::vector<float> xv = x.to_vector();
    std::vector<float> padded;
    // Rows run over batch and channel together, and row r starts at xv[r * total], so replicate
    // mode pads each channel with its own first sample. Every padded row is total + context long,
    // the length handed to the reference below.
    for (int64_t r = 0; r < 2 * c.cin; ++r) {
      const float pad = c.mode == PadMode::kReplicate ? xv[r * total] : 0.0f;
      padded.insert(padded.end(), c.context, pad);
      padded.insert(padded.end(), xv.begin() + r * total, xv.begin() + (r + 1) * total);
    }
    const std::vector<float>* bias = c.mode == PadMode::kZeros ? &w.values("layer.conv.bias") : nullptr;
    const auto ref = conv_ref(padded, 2, c.cin, total + c.context, w.values("layer.conv.weight"),
                              c.cout, c.kernel, c.stride, c.dilation, c.groups, bias);
    EXPECT_LE(max_diff(whole, ref), kRefTol);
  }
}

TEST(StreamingConv1d, OneShotOnUnevenLengthGivesWholeWindows) {
  // Kernel 2r, stride r on a fresh state: floor(T / r) outputs.
  TestWeights w;
  add_conv(w, "d", 4, 4, 6, false);
  auto conv = StreamingConv1d::load(w.open().pp("d"), 4, 4, 6, 3, 1, PadMode::kReplicate, 1, false);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  // Context is 3, so 7 samples make 10 inputs and (10 − 5 − 1) / 3 + 1 = 2 windows. A new state is
  // taken for each length because an uneven chunk ends the guarantee of T / stride outputs for
  // later ones.
  for (int64_t t : {3, 7, 8, 9}) {
    auto st = conv->init_state(1);
    ASSERT_TRUE(st.ok());
    auto y = conv->forward(*st, random_tensor({1, 4, t}, 3));
    ASSERT_TRUE(y.ok()) << y.error().to_string();
    EXPECT_EQ(y->shape(), (Shape{1, 4, t / 3})) << t;
    EXPECT_FALSE(st->first_chunk);
  }
}

TEST(StreamingConv1d, RefusedChunksLeaveTheStateAlone) {
  TestWeights w;
  add_conv(w, "c", 4, 4, 4);
  auto conv = StreamingConv1d::load(w.open().pp("c"), 4, 4, 4, 2, 1, PadMode::kReplicate, 1, true);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  struct Bad {
    const char* name;
    Tensor x;
    std::string message;
  };
  // The chunks with a wrong batch or channel count are 2 samples long, equal to the stride, so the
  // length check cannot be what refuses them.
  const Bad bad[] = {
      {"shorter than the stride", random_tensor({1, 4, 1}, 1), "shorter than its stride 2"},
      {"other batch", random_tensor({2, 4, 2}, 1), "does not continue its state"},
      {"other channels", random_tensor({1, 3, 2}, 1), "does not continue its state"},
      {"two axes", random_tensor({4, 2}, 1), "must be (batch, channels, time)"},
  };
  auto st = conv->init_state(1);
  ASSERT_TRUE(st.ok());
  // The copy shares storage with the live state. A step replaces the state's tensors instead of
  // writing into them, so equal storage afterwards proves that no step took place.
  const StreamingConv1dState before = *st;
  for (const Bad& b : bad) {
    auto y = conv->forward(*st, b.x);
    ASSERT_FALSE(y.ok()) << b.name;
    EXPECT_NE(y.error().to_string().find(b.message), std::string::npos) << y.error().to_string();
    EXPECT_EQ(st->prev_xs.storage(), before.prev_xs.storage()) << b.name;
    // The flag must stay set, or the next good chunk would run behind zeros instead of copies of
    // its first sample.
    EXPECT_TRUE(st->first_chunk) << b.name;
  }
  // Here the chunk is valid and the state is malformed, with two axes instead of three.
  StreamingConv1dState flat{random_tensor({4, 2}, 2), true};
  auto y = conv->forward(flat, random_tensor({1, 4, 2}, 1));
  ASSERT_FALSE(y.ok());
  EXPECT_NE(y.error().to_string().find("3 dimensions"), std::string::npos);
}

TEST(StreamingConv1d, LoadReadsTheNamedTensors) {
  struct Case {
    const char* name;
    bool stored_bias;
    bool want_bias;
    int64_t stored_k;
    std::string error;  // empty: loads
  };
  // The layer asked for has 4 inputs, 6 outputs, 2 groups and kernel 3, so its weight must be (6,
  // 4 / 2, 3). The last row stores kernel 5 to make the shapes disagree.
  const Case cases[] = {
      {"with bias", true, true, 3, ""},
      {"bias not asked for", true, false, 3, ""},
      {"missing bias", false, true, 3, "tensor 'p.conv.bias' not found"},
      {"other kernel", true, true, 5,
       "shape mismatch for tensor 'p.conv.weight': expected [6, 2, 3], found [6, 2, 5]"},
  };
  for (const Case& c : cases) {
    TestWeights w;
    add_conv(w, "p", 6, 2, c.stored_k, c.stored_bias);
    auto conv =
        StreamingConv1d::load(w.open().pp("p"), 4, 6, 3, 1, 1, PadMode::kZeros, 2, c.want_bias);
    if (c.error.empty()) {
      ASSERT_TRUE(conv.ok()) << c.name << ": " << conv.error().to_string();
      EXPECT_EQ(conv->conv().bias().defined(), c.want_bias) << c.name;
      // Both rows that load have a bias in the store, so exactly one name is left over when it is
      // not asked for.
      EXPECT_EQ(w.store().unused_names().size(), c.want_bias ? 0u : 1u) << c.name;
    } else {
      ASSERT_FALSE(conv.ok()) << c.name;
      EXPECT_EQ(conv.error().to_string(), c.error);
    }
  }
}

TEST(StreamingConv1d, LayersThatWouldSkipSamplesAreRefused) {
  const Tensor w3 = random_tensor({2, 2, 3}, 1), w1 = random_tensor({2, 2, 1}, 1);
  EXPECT_TRUE(Conv1d::create(w3, Tensor(), 3, 1, 1).ok());   // context 0
  EXPECT_FALSE(Conv1d::create(w3, Tensor(), 4, 1, 1).ok());  // context −1
  // A single tap at stride 2 would pass over every second sample: 0 · 1 − 2 + 1 = −1.
  EXPECT_FALSE(Conv1d::create(w1, Tensor(), 2, 1, 1).ok());
  EXPECT_FALSE(Conv1d::create(w3, Tensor(), 1, 1, 0).ok());  // no groups
  EXPECT_FALSE(Conv1d::create(w3, Tensor(), 1, 0, 1).ok());  // no dilation
  // The weight has 2 outputs, so a bias of 3 does not fit.
  EXPECT_FALSE(Conv1d::create(w3, random_tensor({3}, 1), 1, 1, 1).ok());
}

// ---------------------------------------------------------- transposed

// The full transposed convolution in double: x (B, cin, t), w (cin, cout_g, k).
std::vector<float> conv_tr_ref(const std::vector<float>& x, int64_t b, int64_t cin, int64_t t,
                               const std::vector<float>& w, int64_t cout_g, int64_t k,
                               int64_t stride, int64_t groups, const std::vector<float>* bias) {
  const int64_t cout = cout_g * groups, cin_g = cin / groups, len = (t - 1) * stride + k;
  std::vector<double> y(static_cast<size_t>(b * cout * len), 0.0);
  // Input channel c belongs to group c / cin_g, whose outputs start at that group times cout_g.
  // With 6 channels in 6 groups, channel 4 feeds output 4 alone. Frame i adds its kernel from
  // sample i · stride on, so neighbouring frames overlap when the kernel is longer than the
  // stride.
  for (int64_t bb = 0; bb < b; ++bb)
    for (int64_t c = 0; c < cin; ++c)
      for (int64_t o = 0; o < cout_g; ++o)
        for (int64_t i = 0; i < t; ++i)
          for (int64_t j = 0; j < k; ++j)
            y[(bb * cout + (c / cin_g) * cout_g + o) * len + i * stride + j] +=
                double(x[(bb * cin + c) * t + i]) * w[(c * cout_g + o) * k + j];
  std::vector<float> out(y.size());
  // Bias is added once to each finished sum, not once per frame. Rows are len samples long in
  // batch, channel order, so (i / len) % cout recovers the output channel.
  for (size_t i = 0; i < y.size(); ++i)
    out[i] = static_cast<float>(y[i] + (bias ? (*bias)[(i / len) % cout] : 0.0));
  return out;
}

std::vector<float> run_tr_chunks(const StreamingConvTranspose1d& conv, const Tensor& x,
                                 const std::vector<int64_t>& chunks) {
  auto st = conv.init_state(static_cast<uint64_t>(x.dim(0)));
  EXPECT_TRUE(st.ok());
  std::vector<Tensor> outs;
  int64_t at = 0;
  for (int64_t n : chunks) {
    auto y = conv.forward(*st, *x.narrow(2, at, n));
    EXPECT_TRUE(y.ok()) << y.error().to_string();
    if (!y.ok()) return {};
    // Each chunk must give frames times stride samples, however long the kernel; the kernel −
    // stride samples beyond them wait in the state.
    EXPECT_EQ(y->dim(2), n * conv.convtr().stride());
    outs.push_back(*y);
    at += n;
  }
  return tensor::ops::cat(outs, 2)->to_vector();
}

TEST(StreamingConvTranspose1d, FramesOneByOneEqualTheWholeChunk) {
  struct Case {
    const char* name;
    int64_t cin, cout, kernel, stride, groups;
    bool bias;
    int64_t frames;
  };
  // The tails are 4, 8, 2, 0 and 5 samples long. Kernel equal to stride checks that an empty tail
  // works, and kernel 7 at stride 2 lets up to four frames reach one output.
  const Case cases[] = {
      {"2s", 8, 4, 8, 4, 1, true, 5},          {"wide 2s", 32, 16, 16, 8, 1, true, 3},
      {"depthwise", 6, 6, 4, 2, 6, false, 4},  {"kernel = stride", 4, 4, 3, 3, 1, true, 3},
      {"kernel > 2s", 4, 4, 7, 2, 1, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestWeights w;
    const int64_t cout_g = c.cout / c.groups;
    w.add("u.convtr.weight", {c.cin, cout_g, c.kernel});
    if (c.bias) w.set("u.convtr.bias", {c.cout}, noise(c.cout, 4, 0.5f));
    auto conv = StreamingConvTranspose1d::load(w.open().pp("u"), c.cin, c.cout, c.kernel, c.stride,
                                               c.groups, c.bias);
    ASSERT_TRUE(conv.ok()) << conv.error().to_string();
    auto st = conv->init_state(2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->prev_ys.shape(), (Shape{2, c.cout, c.kernel - c.stride}));

    const Tensor x = random_tensor({2, c.cin, c.frames}, 9);
    const std::vector<float> whole = run_tr_chunks(*conv, x, {c.frames});
    const std::vector<int64_t> ones(static_cast<size_t>(c.frames), 1);
    // Single frames stay exact even for kernel 7: the tail already holds the earlier frames summed
    // in order, and each step adds one more, as the whole call does.
    EXPECT_LE(max_diff(run_tr_chunks(*conv, x, ones), whole), kChunkTol);
    // Past two frames per output, a chunk sums its own frames before the
    // carried tail: the same value up to rounding.
    EXPECT_LE(max_diff(run_tr_chunks(*conv, x, {1, c.frames - 1}), whole),
              c.kernel > 2 * c.stride ? 1e-6 : kChunkTol);

    // A fresh state adds nothing: the first frames * stride samples of the
    // full transposed convolution, with bias.
    const auto full =
        conv_tr_ref(x.to_vector(), 2, c.cin, c.frames, w.values("u.convtr.weight"), cout_g, c.kernel,
                    c.stride, c.groups, c.bias ? &w.values("u.convtr.bias") : nullptr);
    // In the first row len is 4 · 4 + 8 = 24 and keep is 20; the last 4 samples are still
    // unfinished and stay in prev_ys, so they are cut from each reference row.
    const int64_t len = (c.frames - 1) * c.stride + c.kernel, keep = c.frames * c.stride;
    std::vector<float> head;
    for (int64_t r = 0; r < 2 * c.cout; ++r)
      head.insert(head.end(), full.begin() + r * len, full.begin() + r * len + keep);
    EXPECT_LE(max_diff(whole, head), kRefTol);
  }
}

TEST(StreamingConvTranspose1d, BiasCountsOnceAtChunkSeams) {
  TestWeights w;
  w.add("u.convtr.weight", {4, 3, 6});
  w.set("u.convtr.bias", {3}, {0.5f, -1.0f, 2.0f});
  auto conv = StreamingConvTranspose1d::load(w.open().pp("u"), 4, 3, 6, 3, 1, true);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  auto st = conv->init_state(1);
  ASSERT_TRUE(st.ok());
  // Silent input leaves only the bias in the output, whatever the weights. Two frames at stride 3
  // give 6 samples per channel, hence i / 6 below. A tail that carried bias would turn 0.5 into
  // 1.0 at the start of the second chunk.
  const Tensor zeros = *Tensor::zeros({1, 4, 2});
  for (int chunk = 0; chunk < 3; ++chunk) {
    auto y = conv->forward(*st, zeros);
    ASSERT_TRUE(y.ok());
    const std::vector<float> v = y->to_vector();
    for (size_t i = 0; i < v.size(); ++i)
      ASSERT_EQ(v[i], (std::vector<float>{0.5f, -1.0f, 2.0f})[i / 6]);
    for (float t : st->prev_ys.to_vector()) ASSERT_EQ(t, 0.0f);
  }
}

TEST(StreamingConvTranspose1d, RefusalsLeaveTheStateAlone) {
  TestWeights w;
  w.add("u.convtr.weight", {4, 2, 4});
  auto conv = StreamingConvTranspose1d::load(w.open().pp("u"), 4, 2, 4, 2, 1, false);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  auto st = conv->init_state(1);
  ASSERT_TRUE(st.ok());
  const Tensor before = st->prev_ys;
  // In order: an empty chunk, another batch size and another channel count.
  for (const Tensor& x :
       {random_tensor({1, 4, 0}, 1), random_tensor({2, 4, 2}, 1), random_tensor({1, 3, 2}, 1)}) {
    EXPECT_FALSE(conv->forward(*st, x).ok()) << x.shape_string();
    EXPECT_EQ(st->prev_ys.storage(), before.storage());
  }
  // Kernel 2 under stride 3 would leave output samples that no frame reaches.
  EXPECT_FALSE(ConvTranspose1d::create(random_tensor({4, 2, 2}, 1), Tensor(), 3, 1).ok());
  EXPECT_FALSE(ConvTranspose1d::create(random_tensor({4, 2, 2}, 1), Tensor(), 1, 0).ok());
}

// ---------------------------------------------------------------- int8

// Root-mean-square difference relative to the reference's RMS.
double rel_rms(const std::vector<float>& got, const std::vector<float>& ref) {
  // Both sums run over the same samples, so the count cancels and no mean is needed. The reference
  // must not be all zeros, and got must be at least as long as it; callers check the shapes first.
  double err = 0, norm = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    err += (double(got[i]) - ref[i]) * (double(got[i]) - ref[i]);
    norm += double(ref[i]) * ref[i];
  }
  return std::sqrt(err / norm);
}

TEST(Conv1d, Int8FormFollowsTheFloatConvolution) {
  const Tensor w = random_tensor({8, 16, 2}, 31), b = random_tensor({8}, 32);
  auto conv = Conv1d::create(w, b, 1, 3, 1);
  ASSERT_TRUE(conv.ok()) << conv.error().to_string();
  const Tensor x = random_tensor({2, 16, 11}, 33);
  // Taken before set_q8, since forward goes through the int8 form once one is installed.
  auto ref = conv->forward(x);
  ASSERT_TRUE(ref.ok());
  // One row per output, with channel c and tap j at column c · 2 + j, the channel-major layout the
  // int8 form expects.
  auto q = Q8Linear::from_weight(*w.reshape({8, 32}));
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  conv->set_q8(*q);
  auto y = conv->forward(x);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  ASSERT_EQ(y->shape(), ref->shape());
  EXPECT_LT(rel_rms(y->to_vector(), ref->to_vector()), 0.02);

  // Streaming over the int8 form: pieces still equal the whole.
  const StreamingConv1d layer = StreamingConv1d::from_conv(*conv, 16, PadMode::kZeros);
  // Exact equality requires that a window's int8 result does not depend on which other samples
  // arrive in its chunk.
  EXPECT_LE(max_diff(run_chunks(layer, x, {4, 1, 6}), run_chunks(layer, x, {11})), kChunkTol);

  // Kernel 2 at dilation 3 spans 4 samples, so 3 is the longest input that still holds no whole
  // window.
  auto shortx = conv->forward(random_tensor({1, 16, 3}, 1));
  ASSERT_FALSE(shortx.ok());
  EXPECT_EQ(shortx.error().to_string(), "conv input of length 3 is shorter than its kernel");
}

TEST(ConvTranspose1d, Int8FormFollowsTheFloatOne) {
  // Kernel 8 at stride 4 with one group meets the int8 form's condition of kernel = 2 · stride,
  // which forward does not check.
  const Tensor w = random_tensor({32, 3, 8}, 41), b = random_tensor({3}, 42);
  auto tr = ConvTranspose1d::create(w, b, 4, 1);
  ASSERT_TRUE(tr.ok()) << tr.error().to_string();
  const Tensor x = random_tensor({2, 32, 5}, 43);
  auto ref = tr->forward(x);
  ASSERT_TRUE(ref.ok());
  // Flattening gives (in, out · kernel); the transpose makes row o · 8 + j hold weight[:, o, j],
  // one row for each output channel and tap.
  auto wt = w.reshape({32, 24})->transpose(0, 1)->contiguous();
  auto q = Q8Linear::from_weight(*wt);
  ASSERT_TRUE(q.ok()) << q.error().to_string();
  tr->set_q8(*q);
  auto y = tr->forward(x);
  ASSERT_TRUE(y.ok()) << y.error().to_string();
  ASSERT_EQ(y->shape(), ref->shape());
  EXPECT_LT(rel_rms(y->to_vector(), ref->to_vector()), 0.02);

  const StreamingConvTranspose1d layer = StreamingConvTranspose1d::from_convtr(*tr);
  EXPECT_LE(max_diff(run_tr_chunks(layer, x, {1, 1, 1, 1, 1}), run_tr_chunks(layer, x, {5})),
            kChunkTol);
}

TEST(Elu, MatchesItsDefinition) {
  // Positive inputs must come back unchanged, so they are compared exactly: sending 1e-3 through
  // the exponential would give about 1.0005e-3. At −30 the exponential is too small to matter and
  // the result settles at −1.
  const Tensor x = make({5}, {0.0f, -1.0f, 2.5f, -30.0f, 1e-3f});
  auto y = elu(x);
  ASSERT_TRUE(y.ok());
  const std::vector<float> v = y->to_vector();
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_NEAR(v[1], std::exp(-1.0) - 1.0, 1e-6);
  EXPECT_EQ(v[2], 2.5f);
  EXPECT_NEAR(v[3], -1.0, 1e-6);
  EXPECT_EQ(v[4], 1e-3f);
}

}  // namespace
}  // namespace vask

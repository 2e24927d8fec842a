/*
 * Builds a model directory from a size, a seed and a flag: two JSON files, a GGUF file of weights
 * and one safetensors file per voice. write_model drives the work and stops at the first failing
 * step. Tensor shapes and the numbers in config.json come from the same dims_of row and constants,
 * so the two must change together. Values are pseudo-random, keyed by seed and tensor name, and a
 * Weights object gathers them until the GGUF file is written. A few channels of the flow model are
 * set by hand instead, so that the end of speech depends on the ratio of frames to text tokens.
 */
#include "tools/make_model/model_maker.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/gguf.h"
#include "tensor/quant.h"
#include "tensor/safetensors.h"
#include "tensor/tensor.h"
#include "tools/make_model/vocab.h"

namespace vask::model_maker {

namespace {

using tensor::Shape;
using tensor::Status;

// ------------------------------------------------------------------ sizes

struct Dims {
  // Flow language model.
  int64_t d_model, num_heads, num_layers, dim_feedforward;
  // ldim joins the two halves of the model: the flow network outputs this many values and the
  // codec's quantizer projection takes them in. It must exceed 1, as add_flow_lm divides by the
  // root of ldim - 1.
  int64_t flow_dim, flow_depth, ldim;
  // Shapes no tensor; it goes straight into config.json.
  uint64_t lsd_decode_steps;
  // Codec.
  int64_t n_filters, dimension, codec_d_model, codec_heads, codec_layers, codec_ff;
  // Voice prompt length of the voice files, in frames.
  int64_t voice_frames;
};

// The rows are positional, so they must follow the field order of Dims. d_model must be a multiple
// of num_heads (1024 / 16 = 64, 64 / 2 = 32), and codec_d_model equals dimension in both rows
// because no tensor is written that would convert between the two widths.
Dims dims_of(Size size) {
  if (size == Size::kReference) {
    return Dims{1024, 16, 6, 4096, 512, 6, 32, 1, 64, 512, 512, 8, 2, 2048, 40};
  }
  return Dims{64, 2, 2, 128, 64, 2, 16, 2, 4, 32, 32, 2, 1, 64, 6};
}

// Codec settings shared by both sizes.
constexpr int64_t kRatios[] = {8, 6, 5, 4};
// kDilationBase and kCodecContext affect no tensor shape and appear just in config.json. The
// kernel sizes, kCompress and kResidualLayers also fix shapes or tensor names, so changing one
// alters both files.
constexpr int64_t kKernel = 7, kLastKernel = 3, kResidualKernel = 3, kDilationBase = 2, kCompress = 2,
                  kResidualLayers = 1, kCodecContext = 250;
constexpr int64_t kSampleRate = 24000;
// Samples per step of the SEANet stacks: 24000 / 960 = 25 steps per second,
// so the codec resamples by 2 to reach the frame rate.
constexpr int64_t kResampleStride = 2;
// codec_json repeats this value as the literal 0.01, which has to be edited along with it.
constexpr double kCodecLayerScale = 0.01;
// config_json repeats this value as the literal -4.0. It is also the bias of the end-of-speech
// head, and the clock's zero point relies on the two being equal.
constexpr float kEosThreshold = -4.0f;

// The residual-stream channels of the flow transformer that carry the
// built-in end-of-speech clock (see add_flow_transformer).
constexpr int64_t kTextMark = 0;    // set in every text-token embedding
constexpr int64_t kFrameMark = 1;   // set in every generated frame's input
constexpr int64_t kEosChannel = 2;  // the clock itself
// Text tokens and frames carry the same mark value, so one token and one frame weigh equally in
// the clock's averages and the gains alone set the ratio.
constexpr float kMarkValue = 3.0f;
// Layers that read latents divide their weights by this factor, which brings their outputs back to
// about unit scale.
constexpr float kPatternScale = 2.0f;  // root mean square of a frame's latent pattern
// Multiplies both terms of the clock, so it changes how steeply the clock rises but not where it
// crosses zero.
constexpr float kClockGain = 2.0f;
// Large beside the 0.02 deviation of the head's other weights, so the clock dominates the
// end-of-speech output.
constexpr float kEosGain = 4.0f;

// ------------------------------------------------------------ random values

uint64_t splitmix64(uint64_t& state) {
  // The state moves by a fixed odd step, so it runs through all 2^64 values before repeating; the
  // lines below only scramble the copy that is returned.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A normal generator seeded from the model seed and a tensor name, so every
// tensor's values depend only on those two.
class Normal {
 public:
  // Hashes the name byte by byte and xors in the seed. The cast to unsigned char keeps bytes above
  // 0x7F from being sign-extended, which would make the result depend on the platform's char type.
  // Since no state is shared between tensors, adding or reordering tensors leaves the others'
  // values as they were.
  Normal(uint64_t seed, std::string_view name) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    state_ = seed ^ h;
    (void)splitmix64(state_);
  }
  // A standard normal value (Box-Muller in double precision).
  double next() {
    // Box-Muller turns two uniform draws into two normal values; the second is kept here and
    // handed out by the next call.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // The top 53 bits plus one give a value in (0, 1], so the logarithm below never sees zero. The
    // smallest u1, 2^-53, limits the magnitude of a result to about 8.6.
    const double u1 = (static_cast<double>(splitmix64(state_) >> 11) + 1.0) * 0x1.0p-53;
    const double u2 = static_cast<double>(splitmix64(state_) >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * M_PI * u2);
    has_spare_ = true;
    return r * std::cos(2.0 * M_PI * u2);
  }

 private:
  uint64_t state_ = 0;
  double spare_ = 0;
  bool has_spare_ = false;
};

// An empty shape counts as one value, and a zero dimension gives zero.
int64_t numel(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// ------------------------------------------------------------ the weights

class Weights {
 public:
  explicit Weights(uint64_t seed) : seed_(seed) {}

  // `numel(shape)` normal values of standard deviation `std`, seeded by name.
  std::vector<float> normal(std::string_view name, const Shape& shape, double std) const {
    // A fresh generator per call means that asking for the same name again gives the same
    // sequence, whatever was drawn in between.
    Normal rng(seed_, name);
    std::vector<float> v(static_cast<size_t>(numel(shape)));
    for (float& x : v) x = static_cast<float>(std * rng.next());
    return v;
  }

  // Hands the tensor to the GGUF writer; the file itself is produced by the write call at the end
  // of write_model.
  Status f32(std::string name, const Shape& shape, const std::vector<float>& data) {
    return writer_.add_f32(std::move(name), shape, data);
  }
  Status constant(std::string name, const Shape& shape, float value) {
    return f32(std::move(name), shape, std::vector<float>(static_cast<size_t>(numel(shape)), value));
  }
  // A normal tensor of standard deviation `std`.
  Status random(const std::string& name, const Shape& shape, double std) {
    // The name serves both as the tensor's name in the file and as the key of its random values,
    // so renaming a tensor changes its contents.
    return f32(name, shape, normal(name, shape, std));
  }
  // A matrix stored as q8_0 blocks.
  Status q8(std::string name, const Shape& shape, const std::vector<float>& data) {
    // q8_0 packs 32 values with a shared scale. The row lengths passed here (64, 128, 1024 or
    // 4096) are multiples of 32, so no block spans two rows. Zero stays exactly zero through
    // quantisation, which the cleared clock rows depend on.
    ASSIGN_OR_RETURN(int64_t bytes, tensor::storage_bytes(tensor::DType::kQ8_0, numel(shape)));
    std::vector<uint8_t> blocks(static_cast<size_t>(bytes));
    RETURN_IF_ERROR(tensor::quantize(tensor::DType::kQ8_0, data.data(), blocks.data(), numel(shape)));
    return writer_.add_raw(std::move(name), tensor::DType::kQ8_0, shape, blocks);
  }

  tensor::gguf::Writer& writer() { return writer_; }

 private:
  uint64_t seed_;
  tensor::gguf::Writer writer_;
};

// A vector of `n` normal values rescaled to a root mean square of exactly 1.
std::vector<float> unit_rms(const Weights& w, std::string_view name, int64_t n) {
  std::vector<float> v = w.normal(name, {n}, 1.0);
  double ss = 0;
  for (float x : v) ss += static_cast<double>(x) * x;
  // For {3, 4} the sum of squares is 25 and the mean 12.5, so the scale is about 0.283 and the
  // result about {0.85, 1.13}. An all-zero vector keeps a scale of 1 rather than dividing by zero.
  const double scale = ss > 0 ? 1.0 / std::sqrt(ss / static_cast<double>(n)) : 1.0;
  for (float& x : v) x = static_cast<float>(x * scale);
  return v;
}

// Clears the clock channels of an embedding of `d` values per row.
void clear_marks(std::vector<float>& rows, int64_t d) {
  // Expects row-major data whose size is a multiple of d, with d at least 3; otherwise the writes
  // would leave the row. Leading dimensions do not matter, so a (1, frames, d) voice works like a
  // table.
  for (size_t r = 0; r < rows.size(); r += static_cast<size_t>(d)) {
    rows[r + kTextMark] = 0;
    rows[r + kFrameMark] = 0;
    rows[r + kEosChannel] = 0;
  }
}

// ------------------------------------------------------------ flow model

// The flow transformer, q8_0 matrices. Random weights keep each layer's
// contribution to the residual stream small. Layer 0 also carries the
// end-of-speech clock: its first head has no query, so it attends evenly to
// every position so far and averages the text mark (set in text-token
// embeddings) and the frame mark (set in every generated frame's input);
// the output projection writes frames − kFramesPerToken · tokens, scaled,
// into the clock channel, which nothing else writes and which the
// end-of-speech head reads. The clock turns positive once the chunk has
// about kFramesPerToken frames per token, whatever the voice prompt holds.
Status add_flow_transformer(Weights& w, const std::string& prefix, const Dims& d) {
  // head is the width of one attention head. It must be at least 2, because the clock uses the
  // first two components of head 0.
  const int64_t dm = d.d_model, ff = d.dim_feedforward, head = d.d_model / d.num_heads;
  for (int64_t i = 0; i < d.num_layers; ++i) {
    const std::string p = prefix + ".layers." + std::to_string(i) + ".";
    // Queries, keys and values are stacked in one matrix: rows 0 to dm - 1 are queries, the next
    // dm keys, the last dm values. The first `head` rows of each third belong to head 0.
    std::vector<float> in_proj =
        w.normal(p + "self_attn.in_proj.weight", {3 * dm, dm}, 1.0 / std::sqrt(static_cast<double>(dm)));
    std::vector<float> out_proj =
        w.normal(p + "self_attn.out_proj.weight", {dm, dm}, 0.2 / std::sqrt(static_cast<double>(dm)));
    std::vector<float> linear2 =
        w.normal(p + "linear2.weight", {dm, ff}, 0.2 / std::sqrt(static_cast<double>(ff)));
    auto at = [](std::vector<float>& m, int64_t cols, int64_t r, int64_t c) -> float& {
      return m[static_cast<size_t>(r * cols + c)];
    };
    // Done in each layer, because both matrices write to the residual stream and a random row here
    // would add noise to the clock.
    for (int64_t c = 0; c < dm; ++c) at(out_proj, dm, kEosChannel, c) = 0;
    for (int64_t c = 0; c < ff; ++c) at(linear2, ff, kEosChannel, c) = 0;
    if (i == 0) {
      // Zero queries make the attention scores of head 0 equal whatever its keys hold, so the keys
      // can stay random. Softmax then gives each of n visible positions a weight of 1/n.
      for (int64_t r = 0; r < head; ++r) {
        for (int64_t c = 0; c < dm; ++c) {
          at(in_proj, dm, r, c) = 0;           // no query: even attention
          at(in_proj, dm, 2 * dm + r, c) = 0;  // values: only the two marks
        }
      }
      // Component 0 of the head now averages the text mark and component 1 the frame mark.
      at(in_proj, dm, 2 * dm + 0, kTextMark) = 1;
      at(in_proj, dm, 2 * dm + 1, kFrameMark) = 1;
      // Columns 0 and 1 of the output projection read those two averages. Clearing them keeps the
      // counts out of the other channels, and it has to come before the two clock entries are set
      // below, which it would otherwise erase.
      for (int64_t r = 0; r < dm; ++r) {
        at(out_proj, dm, r, 0) = 0;
        at(out_proj, dm, r, 1) = 0;
      }
      // With T tokens and F frames the sum is proportional to F - kFramesPerToken · T, so 10
      // tokens reach zero at 10 · kFramesPerToken frames. Unmarked positions enlarge the divisor
      // of both averages, which shrinks the value but does not move the zero.
      at(out_proj, dm, kEosChannel, 0) = static_cast<float>(-kClockGain * kFramesPerToken);
      at(out_proj, dm, kEosChannel, 1) = kClockGain;
    }
    // Stored after the edits above, since q8 quantises the array as it stands at the call.
    RETURN_IF_ERROR(w.q8(p + "self_attn.in_proj.weight", {3 * dm, dm}, in_proj));
    RETURN_IF_ERROR(w.q8(p + "self_attn.out_proj.weight", {dm, dm}, out_proj));
    RETURN_IF_ERROR(w.constant(p + "norm1.weight", {dm}, 1.0f));
    RETURN_IF_ERROR(w.constant(p + "norm1.bias", {dm}, 0.0f));
    RETURN_IF_ERROR(w.constant(p + "norm2.weight", {dm}, 1.0f));
    RETURN_IF_ERROR(w.constant(p + "norm2.bias", {dm}, 0.0f));
    // Needs no clearing: it may read the clock channel, but what it computes returns to the stream
    // through linear2, whose clock row is zero.
    RETURN_IF_ERROR(w.q8(p + "linear1.weight", {ff, dm},
                         w.normal(p + "linear1.weight", {ff, dm}, 1.0 / std::sqrt(static_cast<double>(dm)))));
    RETURN_IF_ERROR(w.q8(p + "linear2.weight", {dm, ff}, linear2));
  }
  return {};
}

// The flow network: small random weights, so each frame is about its final
// bias (the latent pattern of every generated frame, with the frame mark in
// channel 0) plus the sampler's noise.
Status add_flow_net(Weights& w, const std::string& p, const Dims& d) {
  const int64_t c = d.flow_dim, cond = d.d_model, ldim = d.ldim;
  const double inv_c = 1.0 / std::sqrt(static_cast<double>(c));
  // Two embeddings of the same shape; the index in the tensor names gives them different random
  // weights.
  for (int i = 0; i < 2; ++i) {
    const std::string t = p + ".time_embed." + std::to_string(i) + ".";
    // The deviation 1/16 is one over the root of the 256 inputs, the same fan-in rule as the other
    // matrices.
    RETURN_IF_ERROR(w.random(t + "mlp.0.weight", {c, 256}, 1.0 / 16.0));
    RETURN_IF_ERROR(w.constant(t + "mlp.0.bias", {c}, 0.0f));
    RETURN_IF_ERROR(w.random(t + "mlp.2.weight", {c, c}, inv_c));
    RETURN_IF_ERROR(w.constant(t + "mlp.2.bias", {c}, 0.0f));
    RETURN_IF_ERROR(w.constant(t + "mlp.3.alpha", {c}, 1.0f));
    std::vector<float> freqs(128);
    // Frequencies fall geometrically from 1 at k = 0 through 0.01 at k = 64 to about 0.000107 at k
    // = 127.
    for (int k = 0; k < 128; ++k) freqs[k] = static_cast<float>(std::exp(-std::log(10000.0) * k / 128.0));
    RETURN_IF_ERROR(w.f32(t + "freqs", {128}, freqs));
  }
  RETURN_IF_ERROR(w.random(p + ".cond_embed.weight", {c, cond}, 1.0 / std::sqrt(static_cast<double>(cond))));
  RETURN_IF_ERROR(w.constant(p + ".cond_embed.bias", {c}, 0.0f));
  RETURN_IF_ERROR(w.random(p + ".input_proj.weight", {c, ldim}, 1.0 / std::sqrt(static_cast<double>(ldim))));
  RETURN_IF_ERROR(w.constant(p + ".input_proj.bias", {c}, 0.0f));
  for (int64_t i = 0; i < d.flow_depth; ++i) {
    const std::string b = p + ".res_blocks." + std::to_string(i) + ".";
    RETURN_IF_ERROR(w.constant(b + "in_ln.weight", {c}, 1.0f));
    RETURN_IF_ERROR(w.constant(b + "in_ln.bias", {c}, 0.0f));
    RETURN_IF_ERROR(w.random(b + "mlp.0.weight", {c, c}, inv_c));
    RETURN_IF_ERROR(w.constant(b + "mlp.0.bias", {c}, 0.0f));
    RETURN_IF_ERROR(w.random(b + "mlp.2.weight", {c, c}, inv_c));
    RETURN_IF_ERROR(w.constant(b + "mlp.2.bias", {c}, 0.0f));
    // Three values per channel. The extra factor of 0.1 and the zero bias keep the modulation
    // close to zero, so conditioning changes the output little.
    RETURN_IF_ERROR(w.random(b + "adaLN_modulation.1.weight", {3 * c, c}, 0.1 * inv_c));
    RETURN_IF_ERROR(w.constant(b + "adaLN_modulation.1.bias", {3 * c}, 0.0f));
  }
  // Kept small so that the bias below, at a root mean square of about 2, decides the output.
  RETURN_IF_ERROR(w.random(p + ".final_layer.linear.weight", {ldim, c}, 0.1 * inv_c));
  // The pattern outweighs the noise, so the frames' inputs to the
  // transformer keep about the same scale at any temperature.
  std::vector<float> pattern = unit_rms(w, p + ".final_layer.linear.bias", ldim);
  for (float& x : pattern) x *= kPatternScale;
  // Set after the scaling, so that channel 0 holds exactly 3 in each frame; input_linear passes it
  // on to the frame-mark channel.
  pattern[0] = kMarkValue;
  RETURN_IF_ERROR(w.f32(p + ".final_layer.linear.bias", {ldim}, pattern));
  RETURN_IF_ERROR(w.random(p + ".final_layer.adaLN_modulation.1.weight", {2 * c, c}, 0.1 * inv_c));
  RETURN_IF_ERROR(w.constant(p + ".final_layer.adaLN_modulation.1.bias", {2 * c}, 0.0f));
  return {};
}

// A (1, 1, d) prompt embedding without clock marks.
Status add_prompt_row(Weights& w, const std::string& name, int64_t dm) {
  std::vector<float> v = w.normal(name, {1, 1, dm}, 1.0);
  // Without marks such a row counts as neither token nor frame for the clock.
  clear_marks(v, dm);
  return w.f32(name, {1, 1, dm}, v);
}

// n_bins must be the vocabulary size and enc_width the codec's `dimension`; write_model passes
// both. The order of the steps does not affect the values, which are keyed by name.
Status add_flow_lm(Weights& w, const Dims& d, const Options& o, int64_t n_bins, int64_t enc_width) {
  const int64_t dm = d.d_model, ldim = d.ldim;
  const std::string text = "flow_lm.condition_provider.conditioners.transcript_in_segment";
  const std::string speaker = "flow_lm.condition_provider.conditioners.speaker_wavs";
  {
    const std::string name = text + ".embed.weight";
    // One row more than the vocabulary has pieces. The extra row gets the text mark like the
    // others.
    std::vector<float> table = w.normal(name, {n_bins + 1, dm}, 1.0);
    clear_marks(table, dm);
    for (size_t r = 0; r < table.size(); r += static_cast<size_t>(dm)) table[r + kTextMark] = kMarkValue;
    RETURN_IF_ERROR(w.f32(name, {n_bins + 1, dm}, table));
  }
  // config_json branches on the same option, so the config announces sinks exactly when these
  // tensors are stored.
  if (o.prefix_sinks) {
    for (const std::string& slot : {speaker, text}) {
      RETURN_IF_ERROR(add_prompt_row(w, slot + ".sink", dm));
      RETURN_IF_ERROR(add_prompt_row(w, slot + ".sink_dropped", dm));
    }
  } else {
    RETURN_IF_ERROR(add_prompt_row(w, text + ".learnt_padding", dm));
  }
  // The speaker conditioner's own padding: stored by trained checkpoints,
  // read by nothing.
  RETURN_IF_ERROR(add_prompt_row(w, speaker + ".learnt_padding", dm));
  {
    const std::string name = speaker + ".output_proj.weight";
    std::vector<float> proj =
        w.normal(name, {dm, enc_width}, 1.0 / std::sqrt(static_cast<double>(enc_width)));
    // Clears the rows that feed the clock channels, so audio projected through this matrix cannot
    // be mistaken for tokens or frames.
    for (int64_t ch : {kTextMark, kFrameMark, kEosChannel})
      for (int64_t c = 0; c < enc_width; ++c) proj[static_cast<size_t>(ch * enc_width + c)] = 0;
    RETURN_IF_ERROR(w.f32(name, {dm, enc_width}, proj));
  }
  RETURN_IF_ERROR(add_flow_net(w, "flow_lm.flow", d));
  RETURN_IF_ERROR(add_flow_transformer(w, "flow_lm.backbone", d));
  {
    std::vector<float> stdev = w.normal("flow_lm.emb_std", {ldim}, 0.1);
    // The exponential keeps the deviations positive and near 1: a draw of 0.1 becomes about 1.105,
    // and -0.1 about 0.905.
    for (float& x : stdev) x = std::exp(x);
    RETURN_IF_ERROR(w.f32("flow_lm.emb_std", {ldim}, stdev));
    RETURN_IF_ERROR(w.random("flow_lm.emb_mean", {ldim}, 0.1));
    // Built like the flow network's pattern, at the same scale and with the mark in channel 0, so
    // this starting latent counts as a frame too.
    std::vector<float> bos = unit_rms(w, "flow_lm.bos_emb", ldim);
    for (float& x : bos) x *= kPatternScale;
    bos[0] = kMarkValue;
    RETURN_IF_ERROR(w.f32("flow_lm.bos_emb", {ldim}, bos));
  }
  {
    // Latent channel 0 (the frame mark) feeds the frame-mark channel alone;
    // the other channels spread over the rest.
    const std::string name = "flow_lm.input_linear.weight";
    // Sized for ldim - 1 inputs of root mean square 2. With ldim 16 the deviation is about 0.129,
    // and 15 · 4 · 0.129² gives an output variance of about 1.
    std::vector<float> m =
        w.normal(name, {dm, ldim}, 1.0 / (kPatternScale * std::sqrt(static_cast<double>(ldim - 1))));
    // Column 0 is cleared first, then the rows of the three clock channels, and the single 1 is
    // set last, as either clearing step would wipe it.
    for (int64_t r = 0; r < dm; ++r) m[static_cast<size_t>(r * ldim)] = 0;
    for (int64_t ch : {kTextMark, kFrameMark, kEosChannel})
      for (int64_t c = 0; c < ldim; ++c) m[static_cast<size_t>(ch * ldim + c)] = 0;
    m[static_cast<size_t>(kFrameMark * ldim)] = 1;
    RETURN_IF_ERROR(w.f32(name, {dm, ldim}, m));
  }
  RETURN_IF_ERROR(w.constant("flow_lm.out_norm.weight", {dm}, 1.0f));
  RETURN_IF_ERROR(w.constant("flow_lm.out_norm.bias", {dm}, 0.0f));
  {
    const std::string name = "flow_lm.out_eos.weight";
    std::vector<float> head = w.normal(name, {1, dm}, 0.02);
    head[kEosChannel] = kEosGain;
    RETURN_IF_ERROR(w.f32(name, {1, dm}, head));
    // With the bias equal to the threshold, the output passes the threshold exactly where the
    // weighted sum turns positive, which is close to the clock's zero.
    RETURN_IF_ERROR(w.constant("flow_lm.out_eos.bias", {1}, kEosThreshold));
  }
  return {};
}

// ------------------------------------------------------------------ codec

// Convolution weights scaled to keep the signal's power roughly level
// through the activations; `gain` scales the standard deviation.
Status add_conv(Weights& w, const std::string& p, int64_t out, int64_t in, int64_t k, double gain) {
  // The fan-in of a convolution is in · k. For 32 inputs and a kernel of 7 the deviation at gain 1
  // is sqrt(1.5 / 224), about 0.082.
  RETURN_IF_ERROR(
      w.random(p + ".conv.weight", {out, in, k}, gain * std::sqrt(1.5 / static_cast<double>(in * k))));
  return w.constant(p + ".conv.bias", {out}, 0.0f);
}

Status add_convtr(Weights& w, const std::string& p, int64_t in, int64_t out, int64_t k, int64_t stride) {
  // The weight has the input channels first, unlike add_conv. Each output sample receives k /
  // stride overlapping kernel taps per input channel, 2 for the callers here; k must not be less
  // than stride, or the integer division gives zero.
  RETURN_IF_ERROR(
      w.random(p + ".convtr.weight", {in, out, k}, std::sqrt(1.5 / static_cast<double>(in * (k / stride)))));
  return w.constant(p + ".convtr.bias", {out}, 0.0f);
}

// `k` is the running layer index of the enclosing stack and moves on by one per block, so the
// caller can go on numbering from it. The second convolution's gain of 0.1 keeps the block's own
// contribution small.
Status add_residuals(Weights& w, const std::string& model, int64_t dim, int64_t* k) {
  for (int64_t j = 0; j < kResidualLayers; ++j) {
    const std::string b = model + "." + std::to_string(*k) + ".block.";
    RETURN_IF_ERROR(add_conv(w, b + "1", dim / kCompress, dim, kResidualKernel, 1.0));
    RETURN_IF_ERROR(add_conv(w, b + "3", dim, dim / kCompress, 1, 0.1));
    ++*k;
  }
  return {};
}

Status add_seanet_decoder(Weights& w, const std::string& p, const Dims& d) {
  const std::string model = p + ".model";
  // Doubles n_filters once per ratio, 64 · 16 = 1024 for the reference size, and the loop halves
  // it back to n_filters.
  int64_t width = d.n_filters << std::size(kRatios);
  RETURN_IF_ERROR(add_conv(w, model + ".0", width, d.dimension, kKernel, 1.0));
  int64_t k = 1;
  for (int64_t ratio : kRatios) {
    // Indices without tensors are skipped in the numbering: the transposed convolutions land on 2,
    // 5, 8 and 11, the residual blocks on 3, 6, 9 and 12, and the last convolution on 14. The
    // names must match these positions exactly.
    RETURN_IF_ERROR(add_convtr(w, model + "." + std::to_string(k + 1), width, width / 2, 2 * ratio, ratio));
    k += 2;
    RETURN_IF_ERROR(add_residuals(w, model, width / 2, &k));
    width /= 2;
  }
  k += 1;
  return add_conv(w, model + "." + std::to_string(k), 1, d.n_filters, kLastKernel, 0.1);
}

Status add_seanet_encoder(Weights& w, const std::string& p, const Dims& d) {
  const std::string model = p + ".model";
  RETURN_IF_ERROR(add_conv(w, model + ".0", d.n_filters, 1, kKernel, 1.0));
  int64_t k = 1, width = d.n_filters;
  // Walks the ratios backwards (4, 5, 6, 8), mirroring the decoder. Testing before the decrement
  // lets the unsigned index stop at 0 without wrapping. Residual blocks get 1, 4, 7 and 10,
  // strided convolutions 3, 6, 9 and 12, and the final one 14.
  for (size_t i = std::size(kRatios); i-- > 0;) {
    const int64_t ratio = kRatios[i];
    RETURN_IF_ERROR(add_residuals(w, model, width, &k));
    RETURN_IF_ERROR(add_conv(w, model + "." + std::to_string(k + 1), 2 * width, width, 2 * ratio, 1.0));
    k += 2;
    width *= 2;
  }
  return add_conv(w, model + "." + std::to_string(k + 1), d.dimension, width, kLastKernel, 1.0);
}

// A codec transformer: float weights, small layer scales.
Status add_codec_transformer(Weights& w, const std::string& prefix, const Dims& d) {
  const int64_t e = d.codec_d_model, ff = d.codec_ff;
  const double inv_e = 1.0 / std::sqrt(static_cast<double>(e));
  for (int64_t i = 0; i < d.codec_layers; ++i) {
    const std::string p = prefix + ".transformer.layers." + std::to_string(i) + ".";
    // The matrices have ordinary fan-in scaling, without the 0.2 factor of the flow transformer;
    // the layer scales stored below are what is small here.
    RETURN_IF_ERROR(w.random(p + "self_attn.in_proj.weight", {3 * e, e}, inv_e));
    RETURN_IF_ERROR(w.random(p + "self_attn.out_proj.weight", {e, e}, inv_e));
    RETURN_IF_ERROR(w.constant(p + "norm1.weight", {e}, 1.0f));
    RETURN_IF_ERROR(w.constant(p + "norm1.bias", {e}, 0.0f));
    RETURN_IF_ERROR(w.constant(p + "norm2.weight", {e}, 1.0f));
    RETURN_IF_ERROR(w.constant(p + "norm2.bias", {e}, 0.0f));
    RETURN_IF_ERROR(w.random(p + "linear1.weight", {ff, e}, inv_e));
    RETURN_IF_ERROR(w.random(p + "linear2.weight", {e, ff}, 1.0 / std::sqrt(static_cast<double>(ff))));
    RETURN_IF_ERROR(w.constant(p + "layer_scale_1.scale", {e}, static_cast<float>(kCodecLayerScale)));
    RETURN_IF_ERROR(w.constant(p + "layer_scale_2.scale", {e}, static_cast<float>(kCodecLayerScale)));
  }
  return {};
}

Status add_codec(Weights& w, const Dims& d) {
  const std::string p = "codec.model";
  RETURN_IF_ERROR(add_seanet_decoder(w, p + ".decoder", d));
  // A kernel of width 1 from ldim to dimension channels, scaled so that latents of root mean
  // square 2 come out at about unit scale.
  RETURN_IF_ERROR(w.random(p + ".quantizer.output_proj.weight", {d.dimension, d.ldim, 1},
                           1.0 / (kPatternScale * std::sqrt(static_cast<double>(d.ldim)))));
  RETURN_IF_ERROR(w.random(p + ".quantizer.output_proj.bias", {d.dimension}, 0.01));
  RETURN_IF_ERROR(add_codec_transformer(w, p + ".decoder_transformer", d));
  // One weight channel per input channel, so channels are not mixed. Kernel 4 with stride 2 puts
  // two taps on each output sample, and 2 · 0.5 keeps the variance at 1.
  RETURN_IF_ERROR(
      w.random(p + ".upsample.convtr.convtr.weight", {d.dimension, 1, 2 * kResampleStride}, std::sqrt(0.5)));
  RETURN_IF_ERROR(add_seanet_encoder(w, p + ".encoder", d));
  RETURN_IF_ERROR(add_codec_transformer(w, p + ".encoder_transformer", d));
  return w.random(p + ".downsample.conv.conv.weight", {d.dimension, d.dimension, 2 * kResampleStride},
                  1.0 / std::sqrt(static_cast<double>(d.dimension * 2 * kResampleStride)));
}

// ------------------------------------------------------------------ files

// A failure of writing `path`, annotated with the path.
Status at_path(const std::filesystem::path& path, Status s) {
  if (s.ok()) return s;
  return base::unexpected(tensor::Error::with_path(path.string(), std::move(s).error()));
}

Status write_text(const std::filesystem::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return base::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno)));
  const size_t n = std::fwrite(text.data(), 1, text.size(), f);
  // errno is saved before fclose can overwrite it. fclose stands first in the condition below so
  // that the file is closed even after a short write, and its result counts because buffered data
  // may fail only on the final flush.
  const int err = n == text.size() ? 0 : errno;
  if (std::fclose(f) != 0 || err != 0) {
    return base::unexpected(tensor::Error::io(tensor::IoError::from_errno(err != 0 ? err : errno)));
  }
  return {};
}

Status make_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // Creates missing parents as well and accepts a directory that already exists.
  std::filesystem::create_directories(path, ec);
  if (ec) return base::unexpected(tensor::Error::io(tensor::IoError::from_errno(ec.value())));
  return {};
}

Status write_voices(const std::filesystem::path& dir, const Dims& d, uint64_t seed) {
  for (const VoiceFile& v : kVoiceFiles) {
    tensor::safetensors::Writer writer;
    const std::string name = "voice." + std::string(v.name);
    // Serves here as a source of values alone; the voice's name in the key makes the voices differ
    // under one seed.
    Weights w(seed);
    std::vector<float> emb = w.normal(name, {1, d.voice_frames, d.d_model}, 1.0);
    // A voice prompt must not carry marks, or its frames would shift the clock.
    clear_marks(emb, d.d_model);
    RETURN_IF_ERROR(writer.add_f32("emb", {1, d.voice_frames, d.d_model}, emb));
    RETURN_IF_ERROR(at_path(dir / v.file, writer.write((dir / v.file).string())));
  }
  return {};
}

// The indent is left off the opening brace, because the caller has already written the key on that
// line.
std::string codec_json(const Dims& d, const std::string& indent) {
  std::string ratios;
  for (int64_t r : kRatios) ratios += (ratios.empty() ? "" : ", ") + std::to_string(r);
  auto field = [&](std::string_view key, const std::string& value, bool last = false) {
    return indent + "  \"" + std::string(key) + "\": " + value + (last ? "\n" : ",\n");
  };
  std::string s = "{\n";
  s += field("channels", "1");
  s += field("sample_rate", std::to_string(kSampleRate));
  // Follows from the constants: 8 · 6 · 5 · 4 = 960 samples per step, 24000 / 960 = 25, halved by
  // kResampleStride. Changing one of them means editing this literal.
  s += field("frame_rate", "12.5");
  s += field("dimension", std::to_string(d.dimension));
  s += field("quantizer_dimension", std::to_string(d.ldim));
  s += field("quantizer_output_dimension", std::to_string(d.dimension));
  s += field("n_filters", std::to_string(d.n_filters));
  s += field("n_residual_layers", std::to_string(kResidualLayers));
  s += field("ratios", "[" + ratios + "]");
  s += field("kernel_size", std::to_string(kKernel));
  s += field("last_kernel_size", std::to_string(kLastKernel));
  s += field("residual_kernel_size", std::to_string(kResidualKernel));
  s += field("dilation_base", std::to_string(kDilationBase));
  s += field("compress", std::to_string(kCompress));
  s += field("transformer_d_model", std::to_string(d.codec_d_model));
  s += field("transformer_num_heads", std::to_string(d.codec_heads));
  s += field("transformer_num_layers", std::to_string(d.codec_layers));
  s += field("transformer_layer_scale", "0.01");
  s += field("transformer_context", std::to_string(kCodecContext));
  s += field("transformer_max_period", "10000.0");
  s += field("transformer_dim_feedforward", std::to_string(d.codec_ff), true);
  s += indent + "}";
  return s;
}

}  // namespace

// Matches exactly, so "Tiny" or an empty name gives no size.
std::optional<Size> parse_size(std::string_view name) {
  if (name == "tiny") return Size::kTiny;
  if (name == "reference") return Size::kReference;
  return std::nullopt;
}

std::string config_json(const Options& options) {
  const Dims d = dims_of(options.size);
  const size_t n_bins = vocabulary().size();
  std::string s = "{\n";
  // Only the seed enters the signature, so models of different size with one seed share it.
  s += "  \"model_id\": {\"sig\": \"synthetic-" + std::to_string(options.seed) + "\", \"epoch\": 0},\n";
  s += "  \"flow_lm\": {\n";
  s += "    \"d_model\": " + std::to_string(d.d_model) + ",\n";
  s += "    \"num_heads\": " + std::to_string(d.num_heads) + ",\n";
  s += "    \"num_layers\": " + std::to_string(d.num_layers) + ",\n";
  s += "    \"dim_feedforward\": " + std::to_string(d.dim_feedforward) + ",\n";
  s += "    \"max_period\": 10000.0,\n";
  s += "    \"n_bins\": " + std::to_string(n_bins) + ",\n";
  // The text embedding table is stored d_model wide with no projection after it, so the two widths
  // must be equal.
  s += "    \"lut_dim\": " + std::to_string(d.d_model) + ",\n";
  s += "    \"flow_dim\": " + std::to_string(d.flow_dim) + ",\n";
  s += "    \"flow_depth\": " + std::to_string(d.flow_depth) + ",\n";
  s += "    \"ldim\": " + std::to_string(d.ldim) + "\n";
  s += "  },\n";
  s += "  \"codec\": " + codec_json(d, "  ") + ",\n";
  s += "  \"lsd_decode_steps\": " + std::to_string(d.lsd_decode_steps) + ",\n";
  s += "  \"eos_threshold\": -4.0,\n";
  s += "  \"audio_prompt_min_duration\": 3.0,\n";
  s += "  \"audio_prompt_max_duration\": 10.0,\n";
  if (options.prefix_sinks) {
    s += "  \"cfg_null_audio_empty\": true,\n";
    s += "  \"prefix_sinks\": {\"speaker_wavs\": {\"dropped_token\": true}, "
         "\"transcript_in_segment\": {\"dropped_token\": true}},\n";
  }
  s += "  \"languages\": [\"en\"]\n";
  s += "}\n";
  return s;
}

// Creating the voices directory first also creates `dir` itself, which the later files need. A
// failure returns at once and leaves the files written so far in place.
Status write_model(const std::filesystem::path& dir, const Options& options) {
  const Dims d = dims_of(options.size);
  // The same list yields the tokenizer file and the number of embedding rows, which keeps the two
  // in step.
  const std::vector<Piece> pieces = vocabulary();
  RETURN_IF_ERROR(at_path(dir / "voices", make_dir(dir / "voices")));
  RETURN_IF_ERROR(at_path(dir / "config.json", write_text(dir / "config.json", config_json(options))));
  RETURN_IF_ERROR(at_path(dir / "tokenizer.json", write_text(dir / "tokenizer.json", tokenizer_json(pieces))));
  {
    // The block releases the collected weights before the voice files are made.
    Weights w(options.seed);
    w.writer().set("general.name", tensor::gguf::Value::string("synthetic"));
    RETURN_IF_ERROR(add_flow_lm(w, d, options, static_cast<int64_t>(pieces.size()), d.dimension));
    RETURN_IF_ERROR(add_codec(w, d));
    RETURN_IF_ERROR(at_path(dir / "model.q8.gguf", w.writer().write((dir / "model.q8.gguf").string())));
  }
  return write_voices(dir / "voices", d, options.seed);
}

tensor::Result<TempModel> TempModel::create(const Options& options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vask_model_XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the template must be a writable string.
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::unexpected(tensor::Error::io(tensor::IoError::from_errno(errno)));
  }
  // Takes ownership before anything is written, so if write_model fails the destructor removes the
  // partly filled directory.
  TempModel model{std::filesystem::path(tmpl)};
  RETURN_IF_ERROR(write_model(model.dir_, options));
  return model;
}

TempModel::~TempModel() {
  // An empty path means there is nothing to remove.
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing from a destructor; a
  // failed removal is ignored.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace vask::model_maker

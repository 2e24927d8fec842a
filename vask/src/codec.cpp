/*
 * Turns latents into audio and audio into latents, with a convolutional network and a transformer
 * on each side. Decoding runs upsampling, transformer, then the SEANet decoder, one step at a time
 * on a state the caller keeps; encoding runs the reverse order over a whole clip with fresh
 * states. Both load functions ask codec_resampling whether the frame rate differs from the
 * network's step rate, and create the resampling layer only then. quantize_q8 can afterwards
 * switch the decoder's transformer and two of its convolutions to Q8 weights.
 */
#include "vask/src/codec.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Pool;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

// Streams with the default six significant digits, so 12.5 prints as "12.5", where std::to_string
// would give "12.500000".
std::string number_text(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Multiplies the ratios into the number of samples per network step, e.g. 8 * 6 * 5 * 4 = 960. No
// ratios give 1 and a ratio of 0 gives 0, so a returned 0 means overflow only if the flag is set.
uint64_t ratios_product(const CodecConfig& config, bool* overflow) {
  uint64_t hop = 1;
  *overflow = false;
  for (uint64_t r : config.ratios) {
    // Dividing the limit tests for overflow before it happens; the check for 0 comes first to keep
    // that division valid.
    if (r != 0 && hop > std::numeric_limits<uint64_t>::max() / r) {
      *overflow = true;
      return 0;
    }
    hop *= r;
  }
  return hop;
}

ProjectedTransformerConfig transformer_config(const CodecConfig& c, uint64_t output_width) {
  ProjectedTransformerConfig t;
  t.input_dimension = c.dimension;
  // One output width means one output tensor, which is why the callers take front() of the result.
  t.output_dimensions = {output_width};
  t.d_model = c.transformer_d_model;
  t.num_heads = c.transformer_num_heads;
  t.num_layers = c.transformer_num_layers;
  t.layer_scale = c.transformer_layer_scale;  // always present: the layers carry scales
  t.max_period = c.transformer_max_period;
  t.context = c.transformer_context;
  t.dim_feedforward = c.transformer_dim_feedforward;
  return t;
}

Result<ProjectedTransformer> load_transformer(const WeightPath& path, const CodecConfig& c,
                                              uint64_t output_width) {
  ASSIGN_OR_RETURN(ProjectedTransformer t,
                   ProjectedTransformer::load(path, transformer_config(c, output_width)));
  // An unset gelu compares unequal to kTanh, so the codec falls back to erf unless tanh is
  // configured.
  t.transformer().set_gelu(c.gelu == Gelu::kTanh ? Gelu::kTanh : Gelu::kErf);
  return t;
}

}  // namespace

// Gives no value when the rates agree, a stride and kernel when they differ, and an error when no
// whole stride of at least 1 exists.
Result<std::optional<CodecResampling>> codec_resampling(const CodecConfig& config) {
  bool overflow = false;
  const uint64_t hop = ratios_product(config, &overflow);
  if (overflow) return tensor::fail("the config's codec ratios multiply beyond 64 bits");
  if (hop == 0) return tensor::fail("the config's codec ratios contain 0");
  const double steps = static_cast<double>(config.sample_rate) / static_cast<double>(hop);
  // Rates within 0.01 count as equal. With 24000 Hz and a product of 960 the step rate is 25: a
  // frame rate of 25 needs nothing, 12.5 goes on to stride 2. The negated form also sends a NaN
  // difference down this branch.
  if (!(std::fabs(steps - config.frame_rate) > 0.01)) return std::optional<CodecResampling>();
  // Cut toward zero; negative and NaN give 0, too large gives the largest value.
  const uint64_t stride = saturating_cast<uint64_t>(steps / config.frame_rate);
  if (stride == 0) {
    return tensor::fail("the config's codec frame rate " + number_text(config.frame_rate) +
                        " is above its step rate " + number_text(steps) +
                        "; the codec cannot resample to it");
  }
  // The kernel, 2 * stride, is a signed size in the tensor library.
  if (stride > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 2) {
    return tensor::fail("the config's codec frame rate " + number_text(config.frame_rate) +
                        " is too far below its step rate " + number_text(steps) +
                        "; the codec cannot resample to it");
  }
  // The limit above keeps 2 * stride at or below 2^63 - 2, so it neither wraps nor leaves the
  // signed range.
  return std::optional<CodecResampling>(CodecResampling{stride, 2 * stride});
}

// ------------------------------------------------------------ CodecDecoder

Result<CodecDecoder> CodecDecoder::load(const WeightPath& path, const CodecConfig& config) {
  // The transformer's output width and the SEANet decoder's input width must agree, so both are
  // loaded with this one value.
  const uint64_t width = config.decoder_dimension.value_or(config.dimension);
  CodecDecoder d;
  ASSIGN_OR_RETURN(d.decoder_, SEANetDecoder::load(path.pp("decoder"), config, width));
  ASSIGN_OR_RETURN(d.quantizer_,
                   DummyQuantizer::load(path.pp("quantizer"), config.quantizer_dimension,
                                        config.quantizer_output_dimension));
  ASSIGN_OR_RETURN(d.transformer_, load_transformer(path.pp("decoder_transformer"), config, width));
  ASSIGN_OR_RETURN(std::optional<CodecResampling> resampling, codec_resampling(config));
  bool overflow = false;
  // codec_resampling has already refused overflowing ratios and a product of 0, so hop is at least
  // 1 here and only the stride can still push it over.
  uint64_t hop = ratios_product(config, &overflow);
  if (resampling) {
    ASSIGN_OR_RETURN(d.upsample_, ConvTrUpsample1d::load(path.pp("upsample"), config.dimension,
                                                         resampling->stride));
    if (hop > std::numeric_limits<uint64_t>::max() / resampling->stride) overflow = true;
    // Samples per latent frame: 960 * 2 = 1920, which matches 24000 / 12.5. A wrapped product does
    // no harm, as the flag set before it leads to the error below.
    hop *= resampling->stride;
  }
  if (overflow || !to_signed(hop))
    return tensor::fail("the config's codec produces more than 2^63 samples per frame");
  d.hop_ = static_cast<int64_t>(hop);
  d.sample_rate_ = config.sample_rate;
  d.frame_rate_ = config.frame_rate;
  return d;
}

Result<CodecDecoderState> CodecDecoder::init_state(uint64_t batch_size, uint64_t kv_budget) const {
  CodecDecoderState s;
  // The state has an upsampling part exactly when the decoder has that layer;
  // decode_from_latent_step looks for both.
  if (upsample_) {
    ASSIGN_OR_RETURN(s.upsample, upsample_->init_state(batch_size));
  }
  ASSIGN_OR_RETURN(s.decoder, decoder_.init_state(batch_size));
  ASSIGN_OR_RETURN(s.transformer, transformer_.init_state(batch_size, kv_budget));
  return s;
}

// Decodes the next piece of a stream. The state carries context from earlier calls, so steps must
// come in order and each stream needs its own state. The quantizer takes no part in this path.
Result<Tensor> CodecDecoder::decode_from_latent_step(CodecDecoderState& state,
                                                     const Tensor& latents, Pool& pool) const {
  Tensor x = latents;
  if (upsample_ && state.upsample) {
    ASSIGN_OR_RETURN(x, upsample_->forward(*state.upsample, x, pool));
  }
  ASSIGN_OR_RETURN(std::vector<Tensor> ys, transformer_.forward(x, state.transformer, pool));
  if (ys.empty()) return tensor::fail("the codec transformer returned no output");
  return decoder_.forward(state.decoder, ys.front(), pool);
}

tensor::Status CodecDecoder::quantize_q8() {
  // Build every form first; install only when all of them exist.
  ASSIGN_OR_RETURN(std::vector<LayerQ8> layers, transformer_.transformer().prepare_q8());
  std::optional<Q8Linear> convtr_q8;
  // A decoder without upsampling layers has no transposed convolution to convert; the first plain
  // convolution is still handled.
  if (!decoder_.layers().empty()) {
    const ConvTranspose1d& tr = decoder_.layers().front().upsample_conv.convtr();
    const int64_t in = tr.in_channels(), k = tr.kernel_size(), s = tr.stride(), g = tr.groups();
    // Each row of the Q8 matrix holds one weight per input channel, so the row length `in` must be
    // a multiple of 32.
    if (g != 1 || in % 32 != 0 || k != 2 * s)
      return tensor::fail("cannot quantize a transposed conv with kernel " + std::to_string(k) +
                          ", stride " + std::to_string(s) + ", " + std::to_string(g) +
                          " groups and " + std::to_string(in) + " inputs");
    // Row o * kernel + j: the weights from every input channel to output o at tap j.
    ASSIGN_OR_RETURN(Tensor w, tr.weight().reshape({in, tr.out_channels() * k}));
    // The weights are stored input first. With 64 inputs, 32 outputs and kernel 16, the reshape
    // gives 64 x 512 and the transpose 512 x 64, one row per output and tap; contiguous() then
    // lays those rows out in order.
    ASSIGN_OR_RETURN(w, w.transpose(0, 1));
    ASSIGN_OR_RETURN(w, w.contiguous());
    ASSIGN_OR_RETURN(convtr_q8, Q8Linear::from_weight(w));
  }
  const Conv1d& first = decoder_.init_conv().conv();
  // A row here covers all taps of all inputs for one output. The output is already the first
  // dimension, so a reshape is enough and no transpose is needed.
  const int64_t inputs = first.kernel_size() * first.weight().dim(1);
  if (first.stride() != 1 || first.groups() != 1 || inputs % 32 != 0)
    return tensor::fail("cannot quantize a conv with stride " + std::to_string(first.stride()) +
                        ", " + std::to_string(first.groups()) + " groups and " +
                        std::to_string(inputs) + " inputs per output");
  ASSIGN_OR_RETURN(Tensor w0, first.weight().reshape({first.out_channels(), inputs}));
  ASSIGN_OR_RETURN(Q8Linear conv_q8, Q8Linear::from_weight(w0));

  // Nothing after this point can return an error, so a failed call leaves the decoder with its
  // former weights throughout.
  transformer_.transformer().apply_q8(std::move(layers));
  decoder_.init_conv().conv().set_q8(std::move(conv_q8));
  if (convtr_q8) decoder_.layers().front().upsample_conv.convtr().set_q8(std::move(*convtr_q8));
  return {};
}

// ------------------------------------------------------------ CodecEncoder

Result<CodecEncoder> CodecEncoder::load(const WeightPath& path, const CodecConfig& config) {
  CodecEncoder e;
  ASSIGN_OR_RETURN(e.encoder_, SEANetEncoder::load(path.pp("encoder"), config));
  ASSIGN_OR_RETURN(e.transformer_,
                   load_transformer(path.pp("encoder_transformer"), config, config.dimension));
  ASSIGN_OR_RETURN(std::optional<CodecResampling> resampling, codec_resampling(config));
  if (resampling) {
    // Channel-wise downsampling uses one group per channel; otherwise a single group mixes all
    // channels.
    const uint64_t groups = config.downsample_channel_wise ? config.dimension : 1;
    ASSIGN_OR_RETURN(e.downsample_,
                     ConvDownsample1d::load(path.pp("downsample"), config.dimension,
                                            config.inner_dim.value_or(config.dimension),
                                            resampling->stride, groups));
  }
  const double frame = static_cast<double>(config.sample_rate) / config.frame_rate;
  // Samples per latent frame, rounded: 24000 / 12.5 = 1920, and 16000 / 15 = 1066.67 becomes 1067.
  // encode_to_latent divides by this value, hence the check for at least 1.
  e.frame_size_ = saturating_cast<int64_t>(round_half_away(frame));
  if (e.frame_size_ < 1)
    return tensor::fail("the config's codec frame rate " + number_text(config.frame_rate) +
                        " leaves no samples in a frame");
  return e;
}

// Encodes a complete clip in one call. The states are created here and dropped at the end, so
// nothing carries over between calls.
Result<Tensor> CodecEncoder::encode_to_latent(const Tensor& pcm, Pool& pool) const {
  if (!pcm.defined() || pcm.rank() != 3)
    return tensor::fail("codec encoder input must be (batch, channels, time), got " +
                        pcm.shape_string());
  const int64_t t = pcm.dim(2);
  if (t < 1) return tensor::fail("codec encoder input has no samples");
  const double fs = static_cast<double>(frame_size_);
  // Rounds up to whole frames. With frames of 1920 samples, 2000 samples give 80 / 1920 + 1 =
  // 1.04, so 2 frames; exactly 1920 give 1.
  const int64_t frames =
      saturating_cast<int64_t>(std::ceil((static_cast<double>(t) - fs) / fs + 1.0));
  int64_t padded = 0;
  if (!tensor::checked_mul(frames, frame_size_, &padded))
    return tensor::fail("codec encoder input of " + std::to_string(t) + " samples is too long");
  Tensor x = pcm;
  if (padded > t) {
    // The zeros go after the audio: 2000 samples padded to 3840 get 1840 of them.
    ASSIGN_OR_RETURN(x, tensor::ops::pad_zeros(pcm, 2, 0, padded - t));
  }
  const uint64_t batch = static_cast<uint64_t>(x.dim(0));
  ASSIGN_OR_RETURN(SEANetEncoderState enc_state, encoder_.init_state(batch));
  ASSIGN_OR_RETURN(Tensor y, encoder_.forward(enc_state, x, pool));
  ASSIGN_OR_RETURN(StreamingTransformerState tf_state, transformer_.init_state(batch, 8192));
  ASSIGN_OR_RETURN(std::vector<Tensor> zs, transformer_.forward(y, tf_state, pool));
  if (zs.empty()) return tensor::fail("the codec transformer returned no output");
  if (!downsample_) return zs.front();
  return downsample_->forward_no_state(zs.front(), pool);
}

}  // namespace vask

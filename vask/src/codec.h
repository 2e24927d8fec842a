// Neural audio codec: its configuration, the streaming decoder that turns
// latent frames into PCM and the encoder that turns voice audio into latents.
//
//   ASSIGN_OR_RETURN(CodecDecoder dec, CodecDecoder::load(root.pp("codec"), config.codec));
//   ASSIGN_OR_RETURN(CodecDecoderState pristine, dec.init_state(1, 0));
//   CodecDecoderState st = pristine;                        // a snapshot
//   ASSIGN_OR_RETURN(Tensor pcm, dec.decode_from_latent_step(st, latents, pool));
//   // latents (1, dimension, T) -> pcm (1, channels, T * dec.hop())
//
// The decoder runs an optional depthwise upsampling to the codec's step rate,
// the codec transformer and the SEANet decoder (vask/src/seanet.h). Decoders
// and encoders are immutable once loaded (and, for the decoder, once
// quantize_q8 has run) and may serve any number of threads; a state belongs to
// one stream and one thread at a time. Every step replaces the tensors of its
// state and never writes into them, so copying a state makes an independent
// snapshot. Every operation reports failure with the tensor library's error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/dummy_quantizer.h"
#include "vask/src/resample.h"
#include "vask/src/seanet.h"
#include "vask/src/transformer.h"

namespace vask {

// A "codec" record of "config.json": the SEANet stacks' settings (channels,
// dimension, n_filters, n_residual_layers, ratios, the kernel sizes,
// dilation_base and compress; vask/src/seanet.h) and those of the rest of the
// codec. Sizes are element or channel counts. The first 21 fields are
// required in the file; the defaults below are what a default-constructed
// record holds.
struct CodecConfig : SEANetConfig {
  uint64_t sample_rate = 24000;              // audio samples per second
  double frame_rate = 12.5;                  // latent frames per second of the flow model
  uint64_t quantizer_dimension = 0;          // input channels of "quantizer.output_proj"
  uint64_t quantizer_output_dimension = 0;   // its output channels
  uint64_t transformer_d_model = 0;          // transformer width
  uint64_t transformer_num_heads = 0;        // transformer attention heads
  uint64_t transformer_num_layers = 0;       // transformer layers
  double transformer_layer_scale = 0;        // read and kept; the weights hold the scales
  uint64_t transformer_context = 0;          // attention context, in codec steps (at least 1)
  float transformer_max_period = 10000.0f;   // rotary embedding frequency base
  uint64_t transformer_dim_feedforward = 0;  // transformer feed-forward hidden width
  bool downsample_channel_wise = false;      // encoder resampling convolution per channel
  std::optional<uint64_t> decoder_dimension; // nothing: dimension
  std::optional<uint64_t> inner_dim;         // nothing: dimension
  std::optional<Gelu> gelu;                  // nothing: see effective_gelu()
};

// The resampling convolutions between the codec's step rate and the flow
// model's frame rate: the decoder's transposed convolution and the encoder's
// convolution both use this stride and kernel.
struct CodecResampling {
  uint64_t stride = 0;
  uint64_t kernel = 0;  // 2 * stride
};

// steps = sample_rate / product(ratios). When |steps - frame_rate| <= 0.01
// (or is NaN) the codec does not resample (nothing is returned). Otherwise
// stride is steps / frame_rate cut toward zero. Fails when the ratios' product
// is 0 or overflows 64 bits, or, naming the frame rate, when the stride would
// be 0 or the kernel would not fit a signed 64-bit count.
tensor::Result<std::optional<CodecResampling>> codec_resampling(const CodecConfig& config);

// The streaming state of one decoded stream.
struct CodecDecoderState {
  SEANetDecoderState decoder;
  StreamingTransformerState transformer;        // one key/value cache per layer
  std::optional<StreamingConvTr1dState> upsample;  // present when the decoder upsamples

  // A snapshot: shares the (never written) tensors, copies everything else.
  CodecDecoderState clone() const { return *this; }
};

class CodecDecoder {
 public:
  // Loads, under `path`: the SEANet decoder ("decoder.model.{k}…", input
  // width decoder_dimension or dimension), the latent projection
  // ("quantizer.output_proj.weight", and ".bias" when stored), the codec
  // transformer ("decoder_transformer…", from dimension to decoder_dimension
  // or dimension, with layer scales) and, when codec_resampling says so, the
  // upsampling ("upsample.convtr.convtr.weight"). The transformer runs the
  // tanh GELU when config.gelu is kTanh and the exact one otherwise. Fails
  // with the first error: codec_resampling's, a stack's size checks, the
  // store's for a missing or misshapen weight.
  static tensor::Result<CodecDecoder> load(const tensor::WeightPath& path,
                                           const CodecConfig& config);

  // A fresh state for `batch_size` streams decoded together. kv_budget goes
  // to the transformer, whose codec attention ignores it.
  tensor::Result<CodecDecoderState> init_state(uint64_t batch_size, uint64_t kv_budget) const;

  // latents (B, dimension, T), T >= 1, B the state's batch size ->
  // PCM (B, channels, T * hop()), contiguous. Decoding the frames of a
  // stream in several calls gives the samples of one call over all of them.
  // The latent projection is not applied here (see quantizer()). A failed
  // step leaves the state partly advanced: drop it.
  tensor::Result<tensor::Tensor> decode_from_latent_step(
      CodecDecoderState& state, const tensor::Tensor& latents,
      tensor::Pool& pool = tensor::Pool::global()) const;

  // Gives int8 (Q8_0) forms to every layer of the codec transformer, to the
  // SEANet decoder's first convolution and to the transposed convolution of
  // its first layer (when it has one); they then compute through them. Fails,
  // with nothing changed, with "cannot quantize a transposed conv with kernel
  // {}, stride {}, {} groups and {} inputs" unless that layer has one group,
  // a kernel of twice its stride and a multiple of 32 inputs, with "cannot
  // quantize a conv with stride {}, {} groups and {} inputs per output"
  // unless the first convolution has stride 1, one group and a multiple of
  // 32 inputs per output (kernel * input channels), or with the transformer's
  // or the int8 layer's error. Calling it again rebuilds the same forms.
  // Setup only: with exclusive access, before the decoder is shared.
  tensor::Status quantize_q8();

  // PCM samples per latent frame: upsampling stride * product(ratios).
  int64_t hop() const { return hop_; }
  uint64_t sample_rate() const { return sample_rate_; }
  double frame_rate() const { return frame_rate_; }

  const DummyQuantizer& quantizer() const { return quantizer_; }
  const std::optional<ConvTrUpsample1d>& upsample() const { return upsample_; }
  const ProjectedTransformer& transformer() const { return transformer_; }
  const SEANetDecoder& decoder() const { return decoder_; }

 private:
  SEANetDecoder decoder_;
  ProjectedTransformer transformer_;
  DummyQuantizer quantizer_;
  std::optional<ConvTrUpsample1d> upsample_;
  uint64_t sample_rate_ = 0;
  double frame_rate_ = 0;
  int64_t hop_ = 1;
};

class CodecEncoder {
 public:
  // Loads, under `path`: the SEANet encoder ("encoder.model.{k}…"), the codec
  // transformer ("encoder_transformer…", width dimension, with layer scales,
  // GELU as for the decoder) and, when codec_resampling says so, the
  // downsampling ("downsample.conv.conv.weight": dimension -> inner_dim or
  // dimension, kernel 2 * stride, dimension groups when
  // downsample_channel_wise, replicate padding, no bias). Fails with the
  // first error, or when sample_rate / frame_rate rounds to 0 samples.
  static tensor::Result<CodecEncoder> load(const tensor::WeightPath& path,
                                           const CodecConfig& config);

  // pcm (B, channels, T), T >= 1 -> latents (B, inner_dim or dimension,
  // frames): the clip is padded with zeros to a whole number of frames of
  // frame_size() samples and encoded from fresh states.
  tensor::Result<tensor::Tensor> encode_to_latent(
      const tensor::Tensor& pcm, tensor::Pool& pool = tensor::Pool::global()) const;

  // PCM samples per latent frame: sample_rate / frame_rate, rounded.
  int64_t frame_size() const { return frame_size_; }
  const std::optional<ConvDownsample1d>& downsample() const { return downsample_; }
  const ProjectedTransformer& transformer() const { return transformer_; }
  const SEANetEncoder& encoder() const { return encoder_; }

 private:
  SEANetEncoder encoder_;
  ProjectedTransformer transformer_;
  std::optional<ConvDownsample1d> downsample_;
  int64_t frame_size_ = 1;
};

}  // namespace vask

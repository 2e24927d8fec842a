// Neural audio codec: configuration and its resampling rule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/error.h"
#include "vask/src/transformer.h"

namespace vask {

// A "codec" record of "config.json". Sizes are element or channel counts.
// The first 21 fields are required in the file; the defaults below are what a
// default-constructed record holds.
struct CodecConfig {
  uint64_t channels = 1;                     // audio channels
  uint64_t sample_rate = 24000;              // audio samples per second
  double frame_rate = 12.5;                  // latent frames per second of the flow model
  uint64_t dimension = 0;                    // codec latent width
  uint64_t quantizer_dimension = 0;          // input channels of "quantizer.output_proj"
  uint64_t quantizer_output_dimension = 0;   // its output channels
  uint64_t n_filters = 0;                    // base channel count of the convolution stacks
  uint64_t n_residual_layers = 0;            // residual blocks per stage
  std::vector<uint64_t> ratios;              // resampling factor per stage (decoder order)
  uint64_t kernel_size = 0;                  // kernel of each stack's first convolution
  uint64_t last_kernel_size = 0;             // kernel of each stack's last convolution
  uint64_t residual_kernel_size = 0;         // kernel of a residual block's first convolution
  uint64_t dilation_base = 0;                // residual block j dilates by dilation_base^j
  uint64_t compress = 0;                     // channel divisor inside residual blocks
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
// the codec does not resample (nothing is returned). Otherwise stride is
// steps / frame_rate cut toward zero. Fails when the ratios' product is 0 or
// overflows 64 bits, or when the stride would be 0 or the kernel would not
// fit 64 bits.
tensor::Result<std::optional<CodecResampling>> codec_resampling(const CodecConfig& config);

}  // namespace vask

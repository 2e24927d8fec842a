// The codec's convolutional stacks: the SEANet decoder (latent-rate features
// to PCM, upsampling once per ratio) and encoder (PCM to features,
// downsampling once per ratio in reverse order), built from residual blocks
// and streaming convolutions (vask/src/conv.h). Tensors are
// (batch, channels, time).
//
//   ASSIGN_OR_RETURN(SEANetDecoder dec, SEANetDecoder::load(root.pp("decoder"), config, 512));
//   ASSIGN_OR_RETURN(SEANetDecoderState st, dec.init_state(1));
//   ASSIGN_OR_RETURN(Tensor pcm, dec.forward(st, features, pool));  // (1, channels, T * hop)
//
// Weights sit under "model.{k}", k counting every module of the stack in
// order, the weightless ELU activations included. Stacks are immutable after
// loading; states are plain values owned by one stream (copies are
// snapshots). Every operation reports failure with the tensor library's error.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/conv.h"

namespace vask {

// The shape of both stacks, part of the codec's record (CodecConfig,
// vask/src/codec.h).
struct SEANetConfig {
  uint64_t channels = 1;              // audio channels
  uint64_t dimension = 0;             // latent width: the encoder's output
  uint64_t n_filters = 0;             // base channel count
  uint64_t n_residual_layers = 0;     // residual blocks per stage
  std::vector<uint64_t> ratios;       // resampling factor per stage (decoder order)
  uint64_t kernel_size = 0;           // kernel of each stack's first convolution
  uint64_t last_kernel_size = 0;      // kernel of each stack's last convolution
  uint64_t residual_kernel_size = 0;  // kernel of a residual block's first convolution
  uint64_t dilation_base = 0;         // residual block j dilates by dilation_base^j
  uint64_t compress = 0;              // channel divisor inside residual blocks
};

struct SEANetResnetBlockState {
  std::vector<StreamingConv1dState> conv_states;  // "block.1", "block.3"
};

// x + conv2(elu(conv1(elu(x)))), the convolutions narrowing dim to
// dim / compress and back.
class SEANetResnetBlock {
 public:
  // Loads "block.1" (dim -> dim / compress, kernels[0], dilations[0]) and
  // "block.3" (back to dim, kernels[1], dilations[1]) under `path`, both with
  // stride 1, one group, a bias and zero padding. Fails first with "the
  // config's SEANet compress is {compress}; it must be from 1 to {dim}".
  static tensor::Result<SEANetResnetBlock> load(const tensor::WeightPath& path, uint64_t dim,
                                                const uint64_t (&kernels)[2],
                                                const uint64_t (&dilations)[2], uint64_t compress);

  tensor::Result<SEANetResnetBlockState> init_state(uint64_t batch) const;
  // x (B, dim, T) -> (B, dim, T).
  tensor::Result<tensor::Tensor> forward(SEANetResnetBlockState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  const std::vector<StreamingConv1d>& block() const { return block_; }

 private:
  std::vector<StreamingConv1d> block_;
};

struct SEANetDecoderLayerState {
  StreamingConvTr1dState upsample;
  std::vector<SEANetResnetBlockState> residuals;
};

struct SEANetDecoderState {
  StreamingConv1dState init_conv;
  std::vector<SEANetDecoderLayerState> layers;
  StreamingConv1dState final_conv;
};

struct SEANetEncoderLayerState {
  std::vector<SEANetResnetBlockState> residuals;
  StreamingConv1dState downsample;
};

struct SEANetEncoderState {
  StreamingConv1dState init_conv;
  std::vector<SEANetEncoderLayerState> layers;
  StreamingConv1dState final_conv;
};

class SEANetDecoder {
 public:
  struct Layer {
    StreamingConvTranspose1d upsample_conv;  // width c -> c / 2, kernel 2r, stride r
    std::vector<SEANetResnetBlock> residuals;
  };

  // Loads the stack for config's ratios (in order), n_filters,
  // n_residual_layers, kernel sizes, dilation_base, compress and channels,
  // with `input_width` input channels. Fails on the first missing or
  // misshapen weight, a compress out of range, or widths and dilations that
  // do not fit 64 bits.
  static tensor::Result<SEANetDecoder> load(const tensor::WeightPath& path,
                                            const SEANetConfig& config, uint64_t input_width);

  tensor::Result<SEANetDecoderState> init_state(uint64_t batch) const;
  // x (B, input_width, T) -> (B, channels, T * product(ratios)).
  tensor::Result<tensor::Tensor> forward(SEANetDecoderState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  const StreamingConv1d& init_conv() const { return init_conv_; }
  const std::vector<Layer>& layers() const { return layers_; }
  const StreamingConv1d& final_conv() const { return final_conv_; }
  // Setup only (int8 forms), before sharing.
  StreamingConv1d& init_conv() { return init_conv_; }
  std::vector<Layer>& layers() { return layers_; }

 private:
  StreamingConv1d init_conv_;
  std::vector<Layer> layers_;
  StreamingConv1d final_conv_;
};

class SEANetEncoder {
 public:
  struct Layer {
    std::vector<SEANetResnetBlock> residuals;
    StreamingConv1d downsample_conv;  // width e -> 2e, kernel 2q, stride q
  };

  // Loads the stack for config's ratios (reversed), n_filters,
  // n_residual_layers, kernel sizes, dilation_base, compress, channels and
  // dimension. Failures as for SEANetDecoder::load.
  static tensor::Result<SEANetEncoder> load(const tensor::WeightPath& path,
                                            const SEANetConfig& config);

  tensor::Result<SEANetEncoderState> init_state(uint64_t batch) const;
  // x (B, channels, T) -> (B, dimension, T / product(ratios)) when T is a
  // multiple of the product.
  tensor::Result<tensor::Tensor> forward(SEANetEncoderState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  const std::vector<Layer>& layers() const { return layers_; }

 private:
  StreamingConv1d init_conv_;
  std::vector<Layer> layers_;
  StreamingConv1d final_conv_;
};

}  // namespace vask

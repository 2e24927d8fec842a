// Streaming 1-D convolutions of the audio codec, over (batch, channels, time)
// float tensors fed chunk by chunk.
//
//   ASSIGN_OR_RETURN(StreamingConv1d conv, StreamingConv1d::load(path, 64, 128, 7, 1, 1,
//                                                                PadMode::kZeros, 1, true));
//   ASSIGN_OR_RETURN(StreamingConv1dState st, conv.init_state(1));
//   ASSIGN_OR_RETURN(Tensor y1, conv.forward(st, x1));   // (1, 128, T1)
//   ASSIGN_OR_RETURN(Tensor y2, conv.forward(st, x2));   // continues y1
//
// A StreamingConv1d is causal: its state carries the last `context()` input
// samples (zeros, or copies of the first sample in replicate mode, at the
// start), so chunks holding whole multiples of the stride give the same
// output as the whole signal at once. A StreamingConvTranspose1d keeps the
// unfinished tail of its output (kernel − stride samples, without bias) and
// adds it to the head of the next chunk's output, so T input frames always
// give T · stride samples.
//
// Layers are immutable after loading (the int8 forms are installed before
// sharing) and may serve any number of threads; a state belongs to one stream
// and one thread at a time. A step replaces the tensors of its state and never
// writes into them, so a copied state is an independent snapshot.
//
// Every operation reports failure with the tensor library's error.
#pragma once

#include <cstdint>
#include <optional>

#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/q8.h"

namespace vask {

// How a streaming convolution pads the left edge of a stream.
enum class PadMode : uint8_t {
  kZeros = 0,      // zeros
  kReplicate = 1,  // copies of the stream's first sample
};

// A 1-D convolution without padding: weight (out, in / groups, kernel), bias
// (out) or none, stride, dilation, groups.
class Conv1d {
 public:
  // Wraps loaded tensors. Fails unless weight is 3-D, bias is absent or
  // (out), stride, dilation and groups are at least 1, and
  // (kernel − 1) · dilation + 1 >= stride.
  static tensor::Result<Conv1d> create(tensor::Tensor weight, tensor::Tensor bias, int64_t stride,
                                       int64_t dilation, int64_t groups);

  // xs (B, in, L) -> (B, out, (L − (kernel − 1) · dilation − 1) / stride + 1).
  // With an int8 form the product runs through it instead (stride and groups
  // are then not consulted: the form is installed only for stride 1 and one
  // group), and an xs no longer than (kernel − 1) · dilation fails with "conv
  // input of length {L} is shorter than its kernel".
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& xs,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  // The int8 form of the weight: out rows of in · kernel inputs, the weight
  // flattened channel-major, tap-minor. Setup only, before sharing.
  const std::optional<Q8Linear>& q8() const { return q8_; }
  void set_q8(Q8Linear q8) { q8_ = std::move(q8); }

  const tensor::Tensor& weight() const { return weight_; }
  const tensor::Tensor& bias() const { return bias_; }  // undefined when absent
  int64_t out_channels() const { return weight_.dim(0); }
  int64_t kernel_size() const { return weight_.dim(2); }
  int64_t stride() const { return stride_; }
  int64_t dilation() const { return dilation_; }
  int64_t groups() const { return groups_; }
  // Input samples a streaming layer carries: (kernel − 1) · dilation − stride + 1.
  int64_t context() const { return (kernel_size() - 1) * dilation_ - stride_ + 1; }

 private:
  tensor::Result<tensor::Tensor> forward_q8(const tensor::Tensor& xs, tensor::Pool& pool) const;

  tensor::Tensor weight_;
  tensor::Tensor bias_;
  std::optional<Q8Linear> q8_;
  int64_t stride_ = 1;
  int64_t dilation_ = 1;
  int64_t groups_ = 1;
};

// The state of one StreamingConv1d in one stream.
struct StreamingConv1dState {
  tensor::Tensor prev_xs;   // (batch, in, context): the last input samples seen
  bool first_chunk = true;  // replicate mode: no chunk processed yet
};

class StreamingConv1d {
 public:
  // Reads "conv.weight" (out, in / groups, kernel) and, when `bias`,
  // "conv.bias" (out) under `path`. Fails with the store's error, or when a
  // size does not fit a signed 64-bit count, or the layer is not one of
  // Conv1d::create.
  static tensor::Result<StreamingConv1d> load(const tensor::WeightPath& path, uint64_t in_channels,
                                              uint64_t out_channels, uint64_t kernel_size,
                                              uint64_t stride, uint64_t dilation, PadMode pad_mode,
                                              uint64_t groups, bool bias);
  // For layers built in memory.
  static StreamingConv1d from_conv(Conv1d conv, int64_t in_channels, PadMode pad_mode);

  // prev_xs = zeros (batch, in, context), first_chunk = true.
  tensor::Result<StreamingConv1dState> init_state(uint64_t batch) const;

  // x (B, in, T), T >= stride, B the state's batch -> (B, out, T_out): the
  // outputs of every whole window of the carried context followed by x;
  // T / stride of them when the state came from init_state and every chunk
  // so far held whole multiples of the stride. Fails, with the state
  // unchanged, on a state of fewer than three axes, a chunk shorter than the
  // stride or a batch or channel mismatch. In replicate mode the first chunk
  // may replace the zero padding by copies of its first sample before a
  // later failure.
  tensor::Result<tensor::Tensor> forward(StreamingConv1dState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;
  // forward(state, elu(x)) with alpha 1, without materialising elu(x).
  tensor::Result<tensor::Tensor> forward_elu(StreamingConv1dState& state, const tensor::Tensor& x,
                                             tensor::Pool& pool = tensor::Pool::global()) const;

  const Conv1d& conv() const { return conv_; }
  Conv1d& conv() { return conv_; }  // setup only
  PadMode pad_mode() const { return pad_mode_; }
  int64_t in_channels() const { return in_channels_; }
  int64_t context() const { return conv_.context(); }

 private:
  tensor::Result<tensor::Tensor> forward_impl(StreamingConv1dState& state, const tensor::Tensor& x,
                                              bool elu, tensor::Pool& pool) const;

  Conv1d conv_;
  PadMode pad_mode_ = PadMode::kZeros;
  int64_t in_channels_ = 0;
};

// A 1-D transposed convolution: weight (in, out / groups, kernel), bias (out)
// or none, stride, groups; no padding.
class ConvTranspose1d {
 public:
  // Wraps loaded tensors. Fails unless weight is 3-D, bias is absent or
  // (out), stride and groups are at least 1 and kernel >= stride.
  static tensor::Result<ConvTranspose1d> create(tensor::Tensor weight, tensor::Tensor bias,
                                                int64_t stride, int64_t groups);

  // x (B, in, T), T >= 1 -> (B, out, (T − 1) · stride + kernel), bias added.
  // With an int8 form the product runs through it instead (installed only
  // for one group and kernel = 2 · stride; neither is checked here).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;
  // The same without the bias: each output the sum of what the frames add
  // to it, in frame order. forward's result is this plus the bias.
  tensor::Result<tensor::Tensor> forward_sums(const tensor::Tensor& x,
                                              tensor::Pool& pool = tensor::Pool::global()) const;

  // The int8 form: out · kernel rows of in inputs, row o · kernel + j holding
  // weight[:, o, j]. Setup only, before sharing.
  const std::optional<Q8Linear>& q8() const { return q8_; }
  void set_q8(Q8Linear q8) { q8_ = std::move(q8); }

  const tensor::Tensor& weight() const { return weight_; }
  const tensor::Tensor& bias() const { return bias_; }
  int64_t in_channels() const { return weight_.dim(0); }
  int64_t out_channels() const { return weight_.dim(1) * groups_; }
  int64_t kernel_size() const { return weight_.dim(2); }
  int64_t stride() const { return stride_; }
  int64_t groups() const { return groups_; }

 private:
  tensor::Result<tensor::Tensor> forward_q8(const tensor::Tensor& x, bool add_bias,
                                            tensor::Pool& pool) const;

  tensor::Tensor weight_;
  tensor::Tensor bias_;
  std::optional<Q8Linear> q8_;
  int64_t stride_ = 1;
  int64_t groups_ = 1;
};

// The state of one StreamingConvTranspose1d in one stream.
struct StreamingConvTr1dState {
  tensor::Tensor prev_ys;  // (batch, out, kernel − stride): unfinished tail, no bias
};

class StreamingConvTranspose1d {
 public:
  // Reads "convtr.weight" (in, out / groups, kernel) and, when `bias`,
  // "convtr.bias" (out) under `path`. Fails with the store's error, or when a
  // size does not fit a signed 64-bit count or out is not a multiple of
  // groups, or the layer is not one of ConvTranspose1d::create.
  static tensor::Result<StreamingConvTranspose1d> load(const tensor::WeightPath& path,
                                                       uint64_t in_channels, uint64_t out_channels,
                                                       uint64_t kernel_size, uint64_t stride,
                                                       uint64_t groups, bool bias);
  static StreamingConvTranspose1d from_convtr(ConvTranspose1d convtr);

  // prev_ys = zeros (batch, out, kernel − stride).
  tensor::Result<StreamingConvTr1dState> init_state(uint64_t batch) const;

  // x (B, in, T), T >= 1 -> (B, out, T · stride) with a state from
  // init_state: the chunk's output plus the previous tail, all samples final.
  // When no output takes more than two frames (kernel <= 2 · stride, as in
  // the codec), a stream cut into chunks anywhere gives the bits of one call.
  // The result may be a view into a larger buffer. Fails, with the state
  // unchanged, on an empty chunk, a state of fewer than three axes or a
  // batch or channel mismatch.
  tensor::Result<tensor::Tensor> forward(StreamingConvTr1dState& state, const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  const ConvTranspose1d& convtr() const { return convtr_; }
  ConvTranspose1d& convtr() { return convtr_; }  // setup only

 private:
  ConvTranspose1d convtr_;
};

// ELU with alpha 1 (x for x > 0, e^x − 1 otherwise), elementwise; a new
// contiguous tensor. The work is split over the pool by rows.
tensor::Result<tensor::Tensor> elu(const tensor::Tensor& x,
                                   tensor::Pool& pool = tensor::Pool::global());

// Writes ELU(src) into the view dst, row by row over the pool. dst and src
// are (B, C, T) views of equal shape; dst must have a time stride of 1 and
// may be src itself. Like tensor::ops::copy_into, this writes into dst's
// storage: only for tensors the caller made and holds alone.
tensor::Status elu_into(const tensor::Tensor& dst, const tensor::Tensor& src,
                        tensor::Pool& pool = tensor::Pool::global());

}  // namespace vask

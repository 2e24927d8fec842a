/*
 * Loads and runs two mirrored streaming convolution stacks: one raises the time rate stage by
 * stage while halving the channels, the other lowers it while doubling them. Loading walks a
 * module counter k along the weight path, and its steps must follow the order in which forward
 * applies the layers, activations included. init_state builds a record with one entry per layer;
 * forward takes that record with a chunk of input, checks that its layout fits the stack and hands
 * each layer its own part. The record carries the stream from chunk to chunk, so chunks must pass
 * through one record in order.
 */
#include "vask/src/seanet.h"

#include <algorithm>
#include <string>

#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Pool;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightPath;

namespace {

// The limit is the signed maximum although the arithmetic is unsigned, because tensor dimensions
// and strides are int64_t.
constexpr uint64_t kMaxCount = static_cast<uint64_t>(INT64_MAX);

// a * b when it fits a signed 64-bit count.
bool mul_count(uint64_t a, uint64_t b, uint64_t* out) {
  // Dividing first tests the product without forming it, so nothing can wrap. A zero a skips the
  // division and gives 0. On failure *out keeps its old value.
  if (a != 0 && b > kMaxCount / a) return false;
  *out = a * b;
  return true;
}

// n_filters * 2^exp, or an error.
Result<uint64_t> stack_width(uint64_t n_filters, uint64_t exp) {
  uint64_t w = n_filters;
  // Doubling step by step catches the overflow where it happens; a plain shift would silently drop
  // high bits. An exp of 0 returns n_filters itself, and 1 filter with exp 4 gives 16.
  for (uint64_t i = 0; i < exp; ++i) {
    if (!mul_count(w, 2, &w))
      return tensor::fail("the config's SEANet width " + std::to_string(n_filters) + " * 2^" +
                          std::to_string(exp) + " is too large");
  }
  return w;
}

// base^exp, or an error.
Result<uint64_t> dilation_of(uint64_t base, uint64_t exp) {
  // Starting from 1 makes base^0 equal 1 for every base, so the first residual block of a stage is
  // undilated.
  uint64_t d = 1;
  for (uint64_t i = 0; i < exp; ++i) {
    if (!mul_count(d, base, &d))
      return tensor::fail("the config's SEANet dilation " + std::to_string(base) + "^" +
                          std::to_string(exp) + " is too large");
  }
  return d;
}

// Kernel length for a stage of stride r. Neighbouring windows then overlap by r steps: ratio 4
// gives kernel 8 moved by 4.
Result<uint64_t> twice(uint64_t r) {
  uint64_t k = 0;
  if (!mul_count(r, 2, &k))
    return tensor::fail("the config's codec ratio " + std::to_string(r) + " is too large");
  return k;
}

// The residual blocks of one stage, from "model.{*k}" on; advances *k.
Result<std::vector<SEANetResnetBlock>> load_blocks(const WeightPath& model, const SEANetConfig& c,
                                                   uint64_t dim, uint64_t* k) {
  std::vector<SEANetResnetBlock> blocks;
  // j starts at 0 again for each stage, so the dilation pattern repeats per stage, while *k runs
  // on through the whole stack. On return *k is the number just after the last block; with no
  // residual layers it is unchanged.
  for (uint64_t j = 0; j < c.n_residual_layers; ++j) {
    ASSIGN_OR_RETURN(uint64_t dilation, dilation_of(c.dilation_base, j));
    // Only the first convolution looks along time; the second has kernel 1 and just mixes
    // channels, so a dilation would have no effect on it.
    const uint64_t kernels[2] = {c.residual_kernel_size, 1};
    const uint64_t dilations[2] = {dilation, 1};
    ASSIGN_OR_RETURN(SEANetResnetBlock b,
                     SEANetResnetBlock::load(model.pp(*k), dim, kernels, dilations, c.compress));
    blocks.push_back(std::move(b));
    ++*k;
  }
  return blocks;
}

// The result has one state per block in the same order, since blocks_forward pairs the two lists
// by index.
Result<std::vector<SEANetResnetBlockState>> blocks_state(
    const std::vector<SEANetResnetBlock>& blocks, uint64_t batch) {
  std::vector<SEANetResnetBlockState> states;
  states.reserve(blocks.size());
  for (const SEANetResnetBlock& b : blocks) {
    ASSIGN_OR_RETURN(SEANetResnetBlockState s, b.init_state(batch));
    states.push_back(std::move(s));
  }
  return states;
}

// Feeds y through the blocks in turn, each reading the sum the previous one returned. The states
// are indexed without a size check, so callers run blocks_match first. An empty list returns y
// itself.
Result<Tensor> blocks_forward(const std::vector<SEANetResnetBlock>& blocks,
                              std::vector<SEANetResnetBlockState>& states, Tensor y, Pool& pool) {
  for (size_t j = 0; j < blocks.size(); ++j) {
    ASSIGN_OR_RETURN(y, blocks[j].forward(states[j], y, pool));
  }
  return y;
}

// dst += x, row by row over the pool; dst (B, C, T) is ours to overwrite
// and has a time stride of 1.
tensor::Status add_into(const Tensor& dst, const Tensor& x, Pool& pool) {
  // The shapes must be equal because nothing is broadcast here. The unit time stride is demanded
  // of dst only; x may be a view with any stride.
  if (dst.rank() != 3 || !(dst.shape() == x.shape()) || dst.strides()[2] != 1)
    return tensor::fail("residual of shape " + x.shape_string() + " does not match " +
                        dst.shape_string());
  const int64_t ch = dst.dim(1), t = dst.dim(2);
  const int64_t xts = x.strides()[2];
  // A work unit holds about 16384 samples, so short rows are grouped: 1000 samples per row gives
  // 16 rows. The inner max avoids dividing by zero for empty time, the outer one keeps at least
  // one row when t exceeds 16384.
  const int64_t grain = std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(t, 1));
  return pool.parallel_for(dst.dim(0) * ch, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // Batch and channel are flattened into one row number. With 6 channels, row 8 is batch 1,
      // channel 2. Each row is written by one task, so tasks never add into the same samples.
      const int64_t b = r / ch, c = r % ch;
      float* d = dst.data() + b * dst.strides()[0] + c * dst.strides()[1];
      const float* s = x.data() + b * x.strides()[0] + c * x.strides()[1];
      // The contiguous case has its own loop, which spares the index multiplication and is easier
      // to vectorise.
      if (xts == 1) {
        for (int64_t i = 0; i < t; ++i) d[i] += s[i];
      } else {
        for (int64_t i = 0; i < t; ++i) d[i] += s[i * xts];
      }
    }
  });
}

// Compares the number of blocks and of convolutions per block, which is what makes the later
// indexing valid. The sizes of the buffers inside the states are not looked at.
bool blocks_match(const std::vector<SEANetResnetBlock>& blocks,
                  const std::vector<SEANetResnetBlockState>& states) {
  if (blocks.size() != states.size()) return false;
  for (size_t j = 0; j < blocks.size(); ++j)
    if (states[j].conv_states.size() != blocks[j].block().size()) return false;
  return true;
}

}  // namespace

// -------------------------------------------------------- residual block

Result<SEANetResnetBlock> SEANetResnetBlock::load(const WeightPath& path, uint64_t dim,
                                                  const uint64_t (&kernels)[2],
                                                  const uint64_t (&dilations)[2],
                                                  uint64_t compress) {
  // Must come before the division: 0 would divide by zero, and a value above dim would leave no
  // hidden channels. Within the range the quotient is at least 1, rounded down: dim 4 with
  // compress 3 gives 1.
  if (compress < 1 || compress > dim)
    return tensor::fail("the config's SEANet compress is " + std::to_string(compress) +
                        "; it must be from 1 to " + std::to_string(dim));
  const uint64_t hidden = dim / compress;
  SEANetResnetBlock b;
  // The numbers 1 and 3 leave out 0 and 2, the places of the weightless activations before each
  // convolution.
  ASSIGN_OR_RETURN(StreamingConv1d c1,
                   StreamingConv1d::load(path.pp("block").pp(1), dim, hidden, kernels[0], 1,
                                         dilations[0], PadMode::kZeros, 1, true));
  ASSIGN_OR_RETURN(StreamingConv1d c2,
                   StreamingConv1d::load(path.pp("block").pp(3), hidden, dim, kernels[1], 1,
                                         dilations[1], PadMode::kZeros, 1, true));
  // Index 0 holds "block.1" and index 1 holds "block.3"; init_state and forward rely on this
  // order.
  b.block_.push_back(std::move(c1));
  b.block_.push_back(std::move(c2));
  return b;
}

Result<SEANetResnetBlockState> SEANetResnetBlock::init_state(uint64_t batch) const {
  SEANetResnetBlockState s;
  for (const StreamingConv1d& c : block_) {
    ASSIGN_OR_RETURN(StreamingConv1dState cs, c.init_state(batch));
    s.conv_states.push_back(std::move(cs));
  }
  return s;
}

Result<Tensor> SEANetResnetBlock::forward(SEANetResnetBlockState& state, const Tensor& x,
                                          Pool& pool) const {
  if (state.conv_states.size() != block_.size())
    return tensor::fail("residual block state does not match its block");
  // x itself must stay unchanged, because add_into needs the unactivated input at the end. The
  // activation of x is therefore left to forward_elu instead of being done in place as for h.
  ASSIGN_OR_RETURN(Tensor h, block_[0].forward_elu(state.conv_states[0], x, pool));
  // h and y are fresh results of the convolutions: ours to overwrite.
  RETURN_IF_ERROR(elu_into(h, h, pool));
  ASSIGN_OR_RETURN(Tensor y, block_[1].forward(state.conv_states[1], h, pool));
  RETURN_IF_ERROR(add_into(y, x, pool));
  return y;
}

// ---------------------------------------------------------------- decoder

Result<SEANetDecoder> SEANetDecoder::load(const WeightPath& path, const SEANetConfig& c,
                                          uint64_t input_width) {
  const WeightPath model = path.pp("model");
  const uint64_t n_layers = c.ratios.size();
  SEANetDecoder d;
  // The widest point comes first. Building it from n_filters by doubling makes each later halving
  // exact: 1 filter and four ratios give 16, then 8, 4, 2, 1.
  ASSIGN_OR_RETURN(uint64_t width, stack_width(c.n_filters, n_layers));
  ASSIGN_OR_RETURN(d.init_conv_,
                   StreamingConv1d::load(model.pp(0), input_width, width, c.kernel_size, 1, 1,
                                         PadMode::kZeros, 1, true));
  uint64_t k = 1;
  for (uint64_t ratio : c.ratios) {
    ASSIGN_OR_RETURN(uint64_t kernel, twice(ratio));
    Layer layer;
    // At this point k is the activation's number, so the upsampling weights are at k + 1 and the
    // first residual block at k + 2.
    ASSIGN_OR_RETURN(
        layer.upsample_conv,
        StreamingConvTranspose1d::load(model.pp(k + 1), width, width / 2, kernel, ratio, 1, true));
    k += 2;
    ASSIGN_OR_RETURN(layer.residuals, load_blocks(model, c, width / 2, &k));
    d.layers_.push_back(std::move(layer));
    width /= 2;
  }
  // Steps over the activation before the last convolution. By now width is back at n_filters, the
  // input width given below.
  k += 1;
  ASSIGN_OR_RETURN(d.final_conv_,
                   StreamingConv1d::load(model.pp(k), c.n_filters, c.channels, c.last_kernel_size,
                                         1, 1, PadMode::kZeros, 1, true));
  return d;
}

Result<SEANetDecoderState> SEANetDecoder::init_state(uint64_t batch) const {
  SEANetDecoderState s;
  ASSIGN_OR_RETURN(s.init_conv, init_conv_.init_state(batch));
  // Visits the layers in the order of layers_, since forward matches states to layers by position.
  for (const Layer& layer : layers_) {
    SEANetDecoderLayerState ls;
    ASSIGN_OR_RETURN(ls.upsample, layer.upsample_conv.init_state(batch));
    ASSIGN_OR_RETURN(ls.residuals, blocks_state(layer.residuals, batch));
    s.layers.push_back(std::move(ls));
  }
  ASSIGN_OR_RETURN(s.final_conv, final_conv_.init_state(batch));
  return s;
}

Result<Tensor> SEANetDecoder::forward(SEANetDecoderState& state, const Tensor& x,
                                      Pool& pool) const {
  // The whole layout is checked before the first convolution runs, so a refused state has not been
  // advanced by part of a chunk. The size test comes first and guards the indexing in the loop.
  bool match = state.layers.size() == layers_.size();
  for (size_t i = 0; match && i < layers_.size(); ++i)
    match = blocks_match(layers_[i].residuals, state.layers[i].residuals);
  if (!match) return tensor::fail("SEANet decoder state does not match its stack");
  ASSIGN_OR_RETURN(Tensor y, init_conv_.forward(state.init_conv, x, pool));
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& layer = layers_[i];
    SEANetDecoderLayerState& ls = state.layers[i];
    // Every y here was made by this call (a convolution, a residual sum or a
    // transposed convolution's fresh output): ours to overwrite.
    RETURN_IF_ERROR(elu_into(y, y, pool));
    ASSIGN_OR_RETURN(y, layer.upsample_conv.forward(ls.upsample, y, pool));
    // y is moved in because it is replaced by the result. With no residual blocks the same tensor
    // comes back, still the fresh output of the upsampling.
    ASSIGN_OR_RETURN(y, blocks_forward(layer.residuals, ls.residuals, std::move(y), pool));
  }
  return final_conv_.forward_elu(state.final_conv, y, pool);
}

// ---------------------------------------------------------------- encoder

Result<SEANetEncoder> SEANetEncoder::load(const WeightPath& path, const SEANetConfig& c) {
  const WeightPath model = path.pp("model");
  SEANetEncoder e;
  ASSIGN_OR_RETURN(e.init_conv_,
                   StreamingConv1d::load(model.pp(0), c.channels, c.n_filters, c.kernel_size, 1, 1,
                                         PadMode::kZeros, 1, true));
  uint64_t k = 1;
  uint64_t width = c.n_filters;
  // Ratios are listed in decoder order, so they are walked backwards: {8, 6, 5, 4} gives strides
  // 4, 5, 6, 8.
  for (auto it = c.ratios.rbegin(); it != c.ratios.rend(); ++it) {
    const uint64_t ratio = *it;
    Layer layer;
    // Residual blocks come before the resampling here, at the stage's incoming width; the decoder
    // has them after it, at the halved width.
    ASSIGN_OR_RETURN(layer.residuals, load_blocks(model, c, width, &k));
    ASSIGN_OR_RETURN(uint64_t kernel, twice(ratio));
    // Doubles through stack_width to get its overflow check, as the final width is not computed
    // ahead here.
    ASSIGN_OR_RETURN(uint64_t wider, stack_width(width, 1));
    ASSIGN_OR_RETURN(layer.downsample_conv,
                     StreamingConv1d::load(model.pp(k + 1), width, wider, kernel, ratio, 1,
                                           PadMode::kZeros, 1, true));
    k += 2;
    e.layers_.push_back(std::move(layer));
    width = wider;
  }
  // k stands on the last activation, so the convolution is one further on. It takes the width left
  // by the last stage, or n_filters when there are no ratios.
  ASSIGN_OR_RETURN(e.final_conv_,
                   StreamingConv1d::load(model.pp(k + 1), width, c.dimension, c.last_kernel_size, 1,
                                         1, PadMode::kZeros, 1, true));
  return e;
}

Result<SEANetEncoderState> SEANetEncoder::init_state(uint64_t batch) const {
  SEANetEncoderState s;
  ASSIGN_OR_RETURN(s.init_conv, init_conv_.init_state(batch));
  for (const Layer& layer : layers_) {
    SEANetEncoderLayerState ls;
    ASSIGN_OR_RETURN(ls.residuals, blocks_state(layer.residuals, batch));
    ASSIGN_OR_RETURN(ls.downsample, layer.downsample_conv.init_state(batch));
    s.layers.push_back(std::move(ls));
  }
  ASSIGN_OR_RETURN(s.final_conv, final_conv_.init_state(batch));
  return s;
}

Result<Tensor> SEANetEncoder::forward(SEANetEncoderState& state, const Tensor& x,
                                      Pool& pool) const {
  // As in the decoder, a mismatch is reported before any convolution touches the state.
  bool match = state.layers.size() == layers_.size();
  for (size_t i = 0; match && i < layers_.size(); ++i)
    match = blocks_match(layers_[i].residuals, state.layers[i].residuals);
  if (!match) return tensor::fail("SEANet encoder state does not match its stack");
  ASSIGN_OR_RETURN(Tensor y, init_conv_.forward(state.init_conv, x, pool));
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& layer = layers_[i];
    SEANetEncoderLayerState& ls = state.layers[i];
    ASSIGN_OR_RETURN(y, blocks_forward(layer.residuals, ls.residuals, std::move(y), pool));
    // The activation between blocks and downsampling, which has its own module number in load, is
    // applied inside forward_elu.
    ASSIGN_OR_RETURN(y, layer.downsample_conv.forward_elu(ls.downsample, y, pool));
  }
  return final_conv_.forward_elu(state.final_conv, y, pool);
}

}  // namespace vask

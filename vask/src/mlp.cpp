/*
 * Evaluates a residual flow network whose layer norms are steered by a condition and a time
 * embedding. Loading fetches tensors in a fixed order and stops at the first one that fails. A
 * pass then has two halves: modulations() turns the condition and times into shifts, scales and
 * gates, and forward_modulated() runs x through the blocks with them. forward() is those two in
 * sequence for a single time, so precomputing several steps changes only how many rows one
 * modulation product holds. The inference methods are const and hand results over in new tensors,
 * so the only required order is load first.
 */
#include "vask/src/mlp.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Linear;
using tensor::Pool;
using tensor::Result;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
namespace ops = tensor::ops;

namespace {

// Added to q before the square root, so an all-zero row gives 0 / sqrt(1e-5) = 0 instead of 0 ·
// inf, which is NaN.
constexpr float kTimeNormEps = 1e-5f;
constexpr float kBlockNormEps = 1e-6f;

// The products of the library's float layers give each row the same bits
// whatever the number of rows, as long as the row count stays small; the
// modulation layers of several integration steps are therefore run as one
// product of at most this many rows.
constexpr int64_t kMaxStackedRows = 8;

// Configured sizes arrive unsigned while tensor shapes are signed; a value that does not fit
// becomes an error here, before it can turn into a negative dimension.
Result<int64_t> size_of(uint64_t v) {
  std::optional<int64_t> s = to_signed(v);
  if (!s) return tensor::fail("size " + std::to_string(v) + " is too large");
  return *s;
}

// The arguments run in, out, but the stored weight is (out, in). Weight is fetched before bias,
// which decides which of two bad tensors gets reported.
Result<Linear> load_linear(const WeightPath& path, int64_t in, int64_t out) {
  ASSIGN_OR_RETURN(Tensor w, path.get("weight", {out, in}));
  ASSIGN_OR_RETURN(Tensor b, path.get("bias", {out}));
  return Linear::from_f32(w, b);
}

// Positions [index * width, (index + 1) * width) of the last axis, copied.
Result<Tensor> chunk(const Tensor& m, int64_t index, int64_t width) {
  ASSIGN_OR_RETURN(Tensor part, m.narrow(-1, index * width, width));
  // A slice of the last axis leaves gaps between the rows of a multi-row product; the copy closes
  // them, which keeps FlowModulation's promise of contiguous tensors.
  return part.clone();
}

// Takes 1 + scale ready-made, because modulations() has already added the 1. modulate() ends in
// the same call, so both routes do the same operations in the same order.
Result<Tensor> apply_modulation(const Tensor& x, const Tensor& shift, const Tensor& scale_plus_one) {
  ASSIGN_OR_RETURN(Tensor y, ops::mul(x, scale_plus_one));
  return ops::add(y, shift);
}

}  // namespace

// With x = 2, shift = 1, scale = 0.5: the factor is 1.5, the product 3, the result 4. A scale of 0
// with a shift of 0 leaves x as it is.
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  ASSIGN_OR_RETURN(Tensor scale_plus_one, ops::affine(scale, 1.0f, 1.0f));
  return apply_modulation(x, shift, scale_plus_one);
}

// ------------------------------------------------------------ TimestepEmbedder

Result<TimestepEmbedder> TimestepEmbedder::load(const WeightPath& path, uint64_t flow_dim,
                                                TimeRmsNorm norm) {
  ASSIGN_OR_RETURN(int64_t c, size_of(flow_dim));
  TimestepEmbedder e;
  const WeightPath mlp = path.pp("mlp");
  ASSIGN_OR_RETURN(e.mlp0_, load_linear(mlp.pp("0"), 2 * kFrequencies, c));
  ASSIGN_OR_RETURN(e.mlp2_, load_linear(mlp.pp("2"), c, c));
  ASSIGN_OR_RETURN(e.alpha_, mlp.get("3.alpha", {c}));
  // The frequencies sit directly under the embedder's path, not under "mlp" like the other
  // tensors.
  ASSIGN_OR_RETURN(e.freqs_, path.get("freqs", {kFrequencies}));
  e.norm_ = norm;
  return e;
}

// The last axis of t has length 1 and broadcasts against the 128 frequencies. Cosines fill
// features 0 to 127 and sines 128 to 255; the trained weights of mlp0_ depend on that order.
Result<Tensor> TimestepEmbedder::forward(const Tensor& t, Pool& pool) const {
  ASSIGN_OR_RETURN(Tensor args, ops::mul(t, freqs_));
  ASSIGN_OR_RETURN(Tensor c, ops::cos(args));
  ASSIGN_OR_RETURN(Tensor s, ops::sin(args));
  const Tensor parts[] = {c, s};
  ASSIGN_OR_RETURN(Tensor features, ops::cat(parts, -1));
  ASSIGN_OR_RETURN(Tensor h, mlp0_.forward(features, pool));
  ASSIGN_OR_RETURN(h, ops::silu(h));
  ASSIGN_OR_RETURN(h, mlp2_.forward(h, pool));
  return normalize(h);
}

Result<Tensor> TimestepEmbedder::normalize(const Tensor& x0) const {
  if (!x0.defined() || x0.rank() < 1)
    return tensor::fail("timestep normalisation needs a tensor with at least one axis");
  const int64_t n = x0.dim(-1);
  if (n != alpha_.numel())
    return tensor::fail("timestep normalisation: input " + x0.shape_string() +
                        " does not match its gain of " + std::to_string(alpha_.numel()) +
                        " channels");
  // The loops below step through raw pointers, row r starting at r · n, which holds only for a
  // contiguous tensor.
  ASSIGN_OR_RETURN(Tensor x, x0.contiguous());
  ASSIGN_OR_RETURN(Tensor y, Tensor::empty(x.shape()));
  // Has to come before the row count, which divides by n.
  if (n == 0) return y;
  const int64_t rows = x.numel() / n;
  const float inv_n = 1.0f / static_cast<float>(n);
  const float inv_n1 = 1.0f / static_cast<float>(n - 1);
  const float* a = alpha_.data();
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * n;
    float* yr = y.data() + r * n;
    // Squares are rounded to float one by one, then summed in double, so a long row loses little
    // precision in the sum.
    double acc = 0.0;
    float q;
    if (norm_ == TimeRmsNorm::kRms) {
      for (int64_t j = 0; j < n; ++j) {
        const float sq = xr[j] * xr[j];
        acc += sq;
      }
      // For the row (1, 3): the squares sum to 10 and q = 5.
      q = static_cast<float>(acc) * inv_n;
    } else {
      double sum = 0.0;
      for (int64_t j = 0; j < n; ++j) sum += xr[j];
      const float mean = static_cast<float>(sum) * inv_n;
      for (int64_t j = 0; j < n; ++j) {
        const float d = xr[j] - mean;
        const float sq = d * d;
        acc += sq;
      }
      // For the row (1, 3): mean 2, deviations -1 and 1, their squares sum to 2, and q = 2 / (2 -
      // 1) = 2.
      q = static_cast<float>(acc) * inv_n1;
    }
    const float r_inv = 1.0f / std::sqrt(q + kTimeNormEps);
    for (int64_t j = 0; j < n; ++j) {
      // Scales the original value, not its deviation d: the mean enters q only.
      const float scaled = xr[j] * r_inv;
      yr[j] = scaled * a[j];
    }
  }
  return y;
}

// -------------------------------------------------------------- SimpleMLPAdaLN

Result<SimpleMLPAdaLN> SimpleMLPAdaLN::load(const WeightPath& path, uint64_t in_dim,
                                            uint64_t model_dim, uint64_t out_dim,
                                            uint64_t cond_dim, uint64_t block_count,
                                            uint64_t time_embedder_count,
                                            TimeRmsNorm time_rms_norm) {
  ASSIGN_OR_RETURN(int64_t c, size_of(model_dim));
  ASSIGN_OR_RETURN(int64_t l_in, size_of(in_dim));
  ASSIGN_OR_RETURN(int64_t l_out, size_of(out_dim));
  ASSIGN_OR_RETURN(int64_t d, size_of(cond_dim));
  int64_t c2, c3;
  // The modulation layers are 3C and 2C wide, so both products are checked before any shape is
  // built from them.
  if (!tensor::checked_mul(c, 3, &c3) || !tensor::checked_mul(c, 2, &c2))
    return tensor::fail("size " + std::to_string(model_dim) + " is too large");

  SimpleMLPAdaLN net;
  const WeightPath te = path.pp("time_embed");
  for (uint64_t i = 0; i < time_embedder_count; ++i) {
    ASSIGN_OR_RETURN(TimestepEmbedder e, TimestepEmbedder::load(te.pp(i), model_dim, time_rms_norm));
    net.time_embed_.push_back(std::move(e));
  }
  ASSIGN_OR_RETURN(net.cond_embed_, load_linear(path.pp("cond_embed"), d, c));
  ASSIGN_OR_RETURN(net.input_proj_, load_linear(path.pp("input_proj"), l_in, c));
  const WeightPath blocks = path.pp("res_blocks");
  for (uint64_t i = 0; i < block_count; ++i) {
    const WeightPath bp = blocks.pp(i);
    ResBlock b;
    ASSIGN_OR_RETURN(b.in_ln_weight, bp.pp("in_ln").get("weight", {c}));
    ASSIGN_OR_RETURN(b.in_ln_bias, bp.pp("in_ln").get("bias", {c}));
    ASSIGN_OR_RETURN(b.mlp0, load_linear(bp.pp("mlp").pp("0"), c, c));
    ASSIGN_OR_RETURN(b.mlp2, load_linear(bp.pp("mlp").pp("2"), c, c));
    ASSIGN_OR_RETURN(b.ada_ln_modulation, load_linear(bp.pp("adaLN_modulation").pp("1"), c, c3));
    net.res_blocks_.push_back(std::move(b));
  }
  const WeightPath fp = path.pp("final_layer");
  // Ones and zeros let the final layer use the same layer_norm call as the blocks while leaving
  // its result unscaled and unshifted. They are created here, not fetched from the store.
  ASSIGN_OR_RETURN(net.final_layer_.norm_weight, Tensor::full({c}, 1.0f));
  ASSIGN_OR_RETURN(net.final_layer_.norm_bias, Tensor::zeros({c}));
  ASSIGN_OR_RETURN(net.final_layer_.linear, load_linear(fp.pp("linear"), c, l_out));
  ASSIGN_OR_RETURN(net.final_layer_.ada_ln_modulation,
                   load_linear(fp.pp("adaLN_modulation").pp("1"), c, c2));
  net.time_embedder_count_ = time_embedder_count;
  net.model_dim_ = model_dim;
  return net;
}

Result<Tensor> SimpleMLPAdaLN::time_embedding(std::span<const Tensor> ts, Pool& pool) const {
  if (ts.empty() || time_embed_.empty())
    return tensor::fail("a time embedding needs at least one time and one timestep embedder, got " +
                        std::to_string(ts.size()) + " and " + std::to_string(time_embed_.size()));
  ASSIGN_OR_RETURN(Tensor acc, time_embed_[0].forward(ts[0], pool));
  for (size_t i = 1; i < ts.size() && i < time_embed_.size(); ++i) {
    ASSIGN_OR_RETURN(Tensor e, time_embed_[i].forward(ts[i], pool));
    // Without this check, broadcasting could quietly add a (1, C) embedding to a (3, C) one.
    if (!(e.shape() == acc.shape()))
      return tensor::fail("time embeddings of shapes " + acc.shape_string() + " and " +
                          e.shape_string() + " cannot be added");
    ASSIGN_OR_RETURN(acc, ops::add(acc, e));
  }
  // Divides by the loaded count even if fewer times were given: one time with two embedders yields
  // half of the first embedding.
  const float inv_count = 1.0f / static_cast<float>(time_embedder_count_);
  ASSIGN_OR_RETURN(Tensor factor, Tensor::scalar(inv_count));
  return ops::mul(acc, factor);
}

// Adds each time embedding to the projected condition, applies SiLU, stacks the rows of
// neighbouring passes, and cuts each layer's product back into per-pass pieces. The condition is
// projected just once for all passes.
Result<std::vector<FlowModulation>> SimpleMLPAdaLN::modulations(const Tensor& cond,
                                                                std::span<const Tensor> ts,
                                                                Pool& pool) const {
  ASSIGN_OR_RETURN(int64_t c, size_of(model_dim_));
  ASSIGN_OR_RETURN(Tensor y, cond_embed_.forward(cond, pool));
  // The activated conditioning of every pass, as rows of C values.
  std::vector<Tensor> acts(ts.size());
  std::vector<int64_t> rows(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) {
    Tensor yi = y;
    if (ts[i].defined()) {
      ASSIGN_OR_RETURN(yi, ops::add(ts[i], y));
    }
    ASSIGN_OR_RETURN(acts[i], ops::silu(yi));
    // Leading axes are folded into one row count; the test on c avoids dividing by zero for an
    // empty model width.
    rows[i] = c > 0 ? acts[i].numel() / c : 0;
  }

  std::vector<FlowModulation> out(ts.size());
  for (FlowModulation& m : out) m.blocks.resize(res_blocks_.size());
  // One product per layer for a group of consecutive passes.
  for (size_t first = 0; first < ts.size();) {
    // A group takes its first pass unconditionally, so a pass of more than 8 rows still runs,
    // alone, and the loop advances. With 3 rows per pass, 3 + 3 = 6 fits and 9 does not, giving
    // groups of two.
    size_t last = first + 1;
    int64_t total = rows[first];
    while (last < ts.size() && total + rows[last] <= kMaxStackedRows) total += rows[last++];
    Tensor stacked;
    if (last - first == 1) {
      ASSIGN_OR_RETURN(stacked, acts[first].reshape({rows[first], c}));
    } else {
      std::vector<Tensor> parts;
      for (size_t i = first; i < last; ++i) {
        ASSIGN_OR_RETURN(Tensor p, acts[i].reshape({rows[i], c}));
        parts.push_back(std::move(p));
      }
      ASSIGN_OR_RETURN(stacked, ops::cat(parts, 0));
    }
    // Cuts the rows of pass i out of a product and back into its shape.
    auto rows_of = [&](const Tensor& product, size_t i, int64_t at) -> Result<Tensor> {
      ASSIGN_OR_RETURN(Tensor part, product.narrow(0, at, rows[i]));
      Shape shape = acts[i].shape();
      // Only the last axis changes: a pass of shape (3, 8) gets its part of a 24-wide product back
      // as (3, 24).
      shape[shape.rank() - 1] = product.dim(-1);
      return part.reshape(shape);
    };
    for (size_t b = 0; b < res_blocks_.size(); ++b) {
      ASSIGN_OR_RETURN(Tensor product, res_blocks_[b].ada_ln_modulation.forward(stacked, pool));
      int64_t at = 0;
      for (size_t i = first; i < last; ++i) {
        ASSIGN_OR_RETURN(Tensor mi, rows_of(product, i, at));
        at += rows[i];
        FlowModulation::Block& mb = out[i].blocks[b];
        // The last axis holds shift, scale, gate in that order. For C = 8 these are positions 0-7,
        // 8-15 and 16-23.
        ASSIGN_OR_RETURN(mb.shift, chunk(mi, 0, c));
        ASSIGN_OR_RETURN(Tensor scale, mi.narrow(-1, c, c));
        // The slice needs no copy of its own, since affine() writes 1 + scale to a new tensor.
        ASSIGN_OR_RETURN(mb.scale_plus_one, ops::affine(scale, 1.0f, 1.0f));
        ASSIGN_OR_RETURN(mb.gate, chunk(mi, 2, c));
      }
    }
    // Same cutting as for the blocks, but this product is only 2C wide: the output layer has no
    // gate.
    ASSIGN_OR_RETURN(Tensor product, final_layer_.ada_ln_modulation.forward(stacked, pool));
    int64_t at = 0;
    for (size_t i = first; i < last; ++i) {
      ASSIGN_OR_RETURN(Tensor mi, rows_of(product, i, at));
      at += rows[i];
      ASSIGN_OR_RETURN(out[i].final_shift, chunk(mi, 0, c));
      ASSIGN_OR_RETURN(Tensor scale, mi.narrow(-1, c, c));
      ASSIGN_OR_RETURN(out[i].final_scale_plus_one, ops::affine(scale, 1.0f, 1.0f));
    }
    first = last;
  }
  return out;
}

Result<Tensor> SimpleMLPAdaLN::forward_modulated(const FlowModulation& m, const Tensor& x0,
                                                 Pool& pool) const {
  // The loop below indexes m.blocks by the network's block number, so a modulation made for
  // another depth must be refused first.
  if (m.blocks.size() != res_blocks_.size())
    return tensor::fail("flow modulation has " + std::to_string(m.blocks.size()) +
                        " blocks, the network " + std::to_string(res_blocks_.size()));
  ASSIGN_OR_RETURN(Tensor x, input_proj_.forward(x0, pool));
  for (size_t b = 0; b < res_blocks_.size(); ++b) {
    const ResBlock& block = res_blocks_[b];
    const FlowModulation::Block& mb = m.blocks[b];
    ASSIGN_OR_RETURN(Tensor h,
                     ops::layer_norm(x, block.in_ln_weight, block.in_ln_bias, kBlockNormEps, pool));
    ASSIGN_OR_RETURN(h, apply_modulation(h, mb.shift, mb.scale_plus_one));
    ASSIGN_OR_RETURN(h, block.mlp0.forward(h, pool));
    ASSIGN_OR_RETURN(h, ops::silu(h));
    ASSIGN_OR_RETURN(h, block.mlp2.forward(h, pool));
    // The gate scales the branch before it joins x; where it is zero, the block passes x through.
    ASSIGN_OR_RETURN(h, ops::mul(mb.gate, h));
    ASSIGN_OR_RETURN(x, ops::add(x, h));
  }
  ASSIGN_OR_RETURN(Tensor h, ops::layer_norm(x, final_layer_.norm_weight, final_layer_.norm_bias,
                                             kBlockNormEps, pool));
  ASSIGN_OR_RETURN(h, apply_modulation(h, m.final_shift, m.final_scale_plus_one));
  return final_layer_.linear.forward(h, pool);
}

Result<Tensor> SimpleMLPAdaLN::forward(const Tensor& cond, const Tensor& t, const Tensor& x,
                                       Pool& pool) const {
  // An undefined t still makes a span of one entry, so m[0] exists and holds the modulation from
  // the condition alone.
  const Tensor ts[] = {t};
  ASSIGN_OR_RETURN(std::vector<FlowModulation> m, modulations(cond, ts, pool));
  return forward_modulated(m[0], x, pool);
}

}  // namespace vask

// Flow network of the flow language model: a residual MLP with adaptive
// layer normalisation (SimpleMLPAdaLN) and the timestep embedders that tell
// it where it stands on the integration path.
//
//   ASSIGN_OR_RETURN(SimpleMLPAdaLN net, SimpleMLPAdaLN::load(root.pp("flow_net"), ldim, flow_dim,
//                                                             ldim, cond_dim, depth, 2, norm));
//   Tensor ts[] = {s, t};                                       // (1, 1) each
//   ASSIGN_OR_RETURN(Tensor temb, net.time_embedding(ts));       // (1, flow_dim)
//   ASSIGN_OR_RETURN(Tensor v, net.forward(h, temb, x));         // (B, ldim)
//
// Every weight here is 32-bit float and every layer a float layer, whatever
// block format the rest of the model uses. Components are immutable after
// load and may serve any number of threads at once; every call returns new
// tensors and reports failure with the tensor library's error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"

namespace vask {

// Normalisation inside the flow network's timestep embedders. Written in
// "config.json" by name: "rms", "rms_var".
enum class TimeRmsNorm : uint8_t {
  kRms,     // divide by the root mean square
  kRmsVar,  // divide by the square root of the unbiased variance
};

// x · (1 + scale) + shift, elementwise with broadcasting, evaluated as: add
// 1 to scale, multiply x by that, add shift.
tensor::Result<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                        const tensor::Tensor& scale);

// Turns times into vectors of flow_dim values: cosine and sine features over
// 128 stored frequencies, Linear(256 -> flow_dim), SiLU,
// Linear(flow_dim -> flow_dim), then an RMS normalisation with a per-channel
// gain.
class TimestepEmbedder {
 public:
  static constexpr int64_t kFrequencies = 128;

  // Fetches, under `path`, in this order: "mlp.0.weight" (flow_dim, 256),
  // "mlp.0.bias" (flow_dim), "mlp.2.weight" (flow_dim, flow_dim),
  // "mlp.2.bias" (flow_dim), "mlp.3.alpha" (flow_dim), "freqs" (128).
  static tensor::Result<TimestepEmbedder> load(const tensor::WeightPath& path, uint64_t flow_dim,
                                               TimeRmsNorm norm);

  // t (..., 1), one time per row -> (..., flow_dim); row r depends only on
  // time r.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& t,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  // x (..., flow_dim) -> same shape, each row scaled by 1 / sqrt(q + 1e-5)
  // and then by the gain, q being the mean square of the row (kRms) or its
  // unbiased variance (kRmsVar; the row itself is not centred). A row of one
  // value under kRmsVar divides by zero and gives non-finite values.
  tensor::Result<tensor::Tensor> normalize(const tensor::Tensor& x) const;

  TimeRmsNorm norm() const { return norm_; }
  const tensor::Tensor& freqs() const { return freqs_; }
  const tensor::Tensor& alpha() const { return alpha_; }

 private:
  tensor::Linear mlp0_;
  tensor::Linear mlp2_;
  tensor::Tensor alpha_;
  tensor::Tensor freqs_;
  TimeRmsNorm norm_ = TimeRmsNorm::kRmsVar;
};

// One residual block: x + gate · MLP(modulate(LayerNorm(x), shift, scale)),
// with shift, scale and gate cut from adaLN_modulation(a).
struct ResBlock {
  tensor::Tensor in_ln_weight, in_ln_bias;  // (C), epsilon 1e-6
  tensor::Linear mlp0;                      // C -> C, then SiLU
  tensor::Linear mlp2;                      // C -> C
  tensor::Linear ada_ln_modulation;         // C -> 3C: shift, scale, gate
};

// The output layer: Linear(modulate(LayerNorm(x), shift, scale)), the norm
// without learned parameters, shift and scale cut from adaLN_modulation(a).
struct FinalLayer {
  tensor::Tensor norm_weight, norm_bias;  // ones and zeros (C), epsilon 1e-6
  tensor::Linear linear;                  // C -> out_dim
  tensor::Linear ada_ln_modulation;       // C -> 2C: shift, scale
};

// The condition-dependent half of one forward pass: every block's shift,
// 1 + scale and gate, and the final layer's shift and 1 + scale, each
// (B, C) and contiguous. It depends on the condition and the time embedding
// only, so a series of passes with one condition (the integration steps of a
// frame) can compute it up front.
struct FlowModulation {
  struct Block {
    tensor::Tensor shift, scale_plus_one, gate;
  };
  std::vector<Block> blocks;
  tensor::Tensor final_shift, final_scale_plus_one;
};

class SimpleMLPAdaLN {
 public:
  // Fetches under `path`, in this order, C being model_dim:
  //   time_embed.{i} for i < time_embedder_count (see TimestepEmbedder)
  //   cond_embed.weight (C, cond_dim), cond_embed.bias (C)
  //   input_proj.weight (C, in_dim), input_proj.bias (C)
  //   for i < block_count, under res_blocks.{i}: in_ln.weight, in_ln.bias (C),
  //     mlp.0.weight (C, C), mlp.0.bias, mlp.2.weight (C, C), mlp.2.bias,
  //     adaLN_modulation.1.weight (3C, C), adaLN_modulation.1.bias (3C)
  //   final_layer.linear.weight (out_dim, C), final_layer.linear.bias
  //   final_layer.adaLN_modulation.1.weight (2C, C), ....bias (2C)
  // Fails with the store's error for the first missing or misshapen tensor.
  static tensor::Result<SimpleMLPAdaLN> load(const tensor::WeightPath& path, uint64_t in_dim,
                                             uint64_t model_dim, uint64_t out_dim,
                                             uint64_t cond_dim, uint64_t block_count,
                                             uint64_t time_embedder_count,
                                             TimeRmsNorm time_rms_norm);

  // cond (B, cond_dim), t an optional time embedding (1, C) or (B, C)
  // (undefined: none), x (B, in_dim) -> (B, out_dim).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& cond, const tensor::Tensor& t,
                                         const tensor::Tensor& x,
                                         tensor::Pool& pool = tensor::Pool::global()) const;

  // The mean of the embedders' outputs for the times ts (embedder i gets
  // ts[i]; surplus times or embedders are ignored), divided by the loaded
  // embedder count. Fails on an empty ts, a network without embedders, or
  // embeddings of different shapes.
  tensor::Result<tensor::Tensor> time_embedding(std::span<const tensor::Tensor> ts,
                                                tensor::Pool& pool = tensor::Pool::global()) const;

  // The modulations of forward passes with condition `cond` and each time
  // embedding of `ts` in turn (an undefined entry: no time input), one per
  // entry. forward_modulated(modulations(c, {t})[0], x) gives the same bits
  // as forward(c, t, x).
  tensor::Result<std::vector<FlowModulation>> modulations(
      const tensor::Tensor& cond, std::span<const tensor::Tensor> ts,
      tensor::Pool& pool = tensor::Pool::global()) const;
  // The x-dependent half of a forward pass.
  tensor::Result<tensor::Tensor> forward_modulated(const FlowModulation& m,
                                                   const tensor::Tensor& x,
                                                   tensor::Pool& pool = tensor::Pool::global()) const;

  const std::vector<TimestepEmbedder>& time_embed() const { return time_embed_; }
  uint64_t time_embedder_count() const { return time_embedder_count_; }
  const tensor::Linear& cond_embed() const { return cond_embed_; }
  const tensor::Linear& input_proj() const { return input_proj_; }
  const std::vector<ResBlock>& res_blocks() const { return res_blocks_; }
  const FinalLayer& final_layer() const { return final_layer_; }
  uint64_t model_dim() const { return model_dim_; }

 private:
  std::vector<TimestepEmbedder> time_embed_;
  tensor::Linear cond_embed_;
  tensor::Linear input_proj_;
  std::vector<ResBlock> res_blocks_;
  FinalLayer final_layer_;
  uint64_t time_embedder_count_ = 0;
  uint64_t model_dim_ = 0;
};

}  // namespace vask

// Small random weight files for the flow-model tests (see
// vask/src/weights_test_util.h). Test-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tensor/tensor.h"
#include "vask/src/tts_model.h"
#include "vask/src/weights_test_util.h"

namespace vask::testing {

// Deterministic values uniform in [-amp, amp).
inline std::vector<float> random_values(int64_t n, uint64_t seed, float amp) {
  return uniform_values(n, seed, amp, 0.0f, 12345);
}

// Fills a weight file with reproducible noise. The seed mixes a running count with the hash of the
// name, so inserting or reordering add() calls changes the values of the tensors that follow.
// std::hash differs between standard libraries, so tests should compare runs with each other and
// not with stored numbers.
class TestWeights : public WeightsFile {
 public:
  // A tensor of random values scaled by 1 / sqrt(last dimension).
  void add(const std::string& name, const tensor::Shape& shape, float gain = 1.0f) {
    // A failed ASSERT leaves only this function; the caller carries on and the tensor is simply
    // not set.
    auto n = shape.checked_numel();
    ASSERT_TRUE(n.ok());
    // A scalar counts as 1, and a last dimension of 0 is raised to 1 so that the square root below
    // is never a zero divisor.
    const int64_t fan_in = shape.rank() ? std::max<int64_t>(shape[shape.rank() - 1], 1) : 1;
    // For shape {8, 16} and gain 1 this gives 1 / 4 = 0.25. A vector is scaled by its own length,
    // which is why several one-dimensional weights below pass a larger gain.
    const float amp = gain / std::sqrt(static_cast<float>(fan_in));
    set(name, shape, random_values(*n, ++seed_ + std::hash<std::string>{}(name), amp));
  }

 private:
  uint64_t seed_ = 0;
};

// One timestep embedder under `p` ("….time_embed.{i}").
inline void add_timestep_embedder(TestWeights& w, const std::string& p, int64_t c) {
  // The 256 input columns are twice the 128 entries of freqs; change the two together.
  w.add(p + ".mlp.0.weight", {c, 256});
  w.add(p + ".mlp.0.bias", {c});
  w.add(p + ".mlp.2.weight", {c, c});
  w.add(p + ".mlp.2.bias", {c});
  w.add(p + ".mlp.3.alpha", {c}, 4.0f);
  // Amplitude 40 / sqrt(128), about 3.5.
  w.add(p + ".freqs", {128}, 40.0f);
}

// A flow network under `p`.
inline void add_flow_net(TestWeights& w, const std::string& p, int64_t in, int64_t c, int64_t out,
                         int64_t cond, int64_t blocks, int64_t embedders) {
  // With embedders at 0 no time_embed weights are written at all.
  for (int64_t i = 0; i < embedders; ++i)
    add_timestep_embedder(w, p + ".time_embed." + std::to_string(i), c);
  w.add(p + ".cond_embed.weight", {c, cond});
  w.add(p + ".cond_embed.bias", {c});
  w.add(p + ".input_proj.weight", {c, in});
  w.add(p + ".input_proj.bias", {c});
  for (int64_t i = 0; i < blocks; ++i) {
    const std::string b = p + ".res_blocks." + std::to_string(i);
    // At width 8 the gain lifts the amplitude from about 0.35 to about 1.41.
    w.add(b + ".in_ln.weight", {c}, 4.0f);
    w.add(b + ".in_ln.bias", {c});
    w.add(b + ".mlp.0.weight", {c, c});
    w.add(b + ".mlp.0.bias", {c});
    w.add(b + ".mlp.2.weight", {c, c});
    w.add(b + ".mlp.2.bias", {c});
    // Three modulation values per channel in each block, against two per channel in the final
    // layer.
    w.add(b + ".adaLN_modulation.1.weight", {3 * c, c});
    w.add(b + ".adaLN_modulation.1.bias", {3 * c});
  }
  w.add(p + ".final_layer.linear.weight", {out, c});
  w.add(p + ".final_layer.linear.bias", {out});
  w.add(p + ".final_layer.adaLN_modulation.1.weight", {2 * c, c});
  w.add(p + ".final_layer.adaLN_modulation.1.bias", {2 * c});
}

// FlowLM::load with the parts of `c` it reads.
inline tensor::Result<FlowLM> load_flow_lm(const tensor::WeightPath& path, const TTSConfig& c,
                                           const ConditionValues& values = {},
                                           tensor::DType kind = tensor::DType::kF32) {
  // Of model_id only its presence is passed on, not its text.
  return FlowLM::load(path, nullptr, c.flow_lm, c.condition_provider, c.lsd_decode_steps,
                      c.model_id.has_value(), values, kind);
}

// A small flow model configuration: width 16, 2 heads, 2 layers, latents of
// 4 values, a flow network of width 8 and depth 2, 4 integration steps.
inline TTSConfig small_flow_config() {
  // Fields not set here keep the defaults of TTSConfig, and add_flow_lm follows those too. It
  // writes no weight that maps lut_dim to d_model, so both are 16 and embedded tokens can go
  // straight into the transformer.
  TTSConfig c;
  FlowLMConfig& f = c.flow_lm;
  f.d_model = 16;
  f.num_heads = 2;
  f.num_layers = 2;
  f.dim_feedforward = 32;
  f.max_period = 10000.0f;
  f.n_bins = 10;
  f.lut_dim = 16;
  f.flow_dim = 8;
  f.flow_depth = 2;
  f.ldim = 4;
  c.lsd_decode_steps = 4;
  c.eos_threshold = -4.0f;
  return c;
}

// Every weight a FlowLM with configuration `c` reads, under "flow_lm".
inline void add_flow_lm(TestWeights& w, const TTSConfig& c) {
  const FlowLMConfig& f = c.flow_lm;
  const auto d = static_cast<int64_t>(f.d_model), l = static_cast<int64_t>(f.ldim);
  // Width of the vector that conditions the flow network: z_dim when set, otherwise d_model. The
  // z_proj weight, which maps d_model to it, is written only in the first case.
  const int64_t cond = f.z_dim ? static_cast<int64_t>(*f.z_dim) : d;
  w.add("flow_lm.conditioner.embed.weight", {static_cast<int64_t>(f.n_bins) + 1,
                                             static_cast<int64_t>(f.lut_dim)}, 4.0f);
  // Input and output are both ldim wide, since the network maps latents to latents. Only the kLsd
  // flow type gets time embedders, two of them.
  add_flow_net(w, "flow_lm.flow_net", l, static_cast<int64_t>(f.flow_dim), l, cond,
               static_cast<int64_t>(f.flow_depth), f.flow_type == FlowType::kLsd ? 2 : 0);
  if (f.z_dim) w.add("flow_lm.z_proj.weight", {cond, d});
  const int64_t attn = static_cast<int64_t>(f.attn_dim.value_or(f.d_model));
  const int64_t heads = static_cast<int64_t>(f.num_heads);
  const int64_t kv = static_cast<int64_t>(f.num_kv_heads.value_or(f.num_heads));
  const int64_t ff = static_cast<int64_t>(f.dim_feedforward);
  for (uint64_t i = 0; i < f.num_layers; ++i) {
    const std::string p = "flow_lm.transformer.layers." + std::to_string(i);
    // One matrix holds queries for all heads, then keys and values for the key/value heads. With
    // attn 16, 2 heads and 2 key/value heads that is 16 + 2 * 2 * 8 = 48 rows; a single key/value
    // head would need 32.
    w.add(p + ".self_attn.in_proj.weight", {attn + 2 * kv * (attn / heads), d});
    w.add(p + ".self_attn.out_proj.weight", {d, attn});
    w.add(p + ".norm1.weight", {d}, 4.0f);
    w.add(p + ".norm1.bias", {d});
    w.add(p + ".norm2.weight", {d}, 4.0f);
    w.add(p + ".norm2.bias", {d});
    w.add(p + ".linear1.weight", {ff, d});
    w.add(p + ".linear2.weight", {d, ff});
  }
  w.add("flow_lm.emb_std", {l});
  w.add("flow_lm.emb_mean", {l});
  w.add("flow_lm.bos_emb", {l}, 2.0f);
  w.add("flow_lm.input_linear.weight", {d, l}, 2.0f);
  w.add("flow_lm.out_norm.weight", {d}, 4.0f);
  w.add("flow_lm.out_norm.bias", {d});
  // Takes the conditioning width, like cond_embed in the flow network, so it follows z_dim when
  // that is set.
  w.add("flow_lm.out_eos.weight", {1, cond});
  w.add("flow_lm.out_eos.bias", {1});
}

}  // namespace vask::testing

// Flow language model: configuration.
#pragma once

#include <cstdint>
#include <optional>

#include "vask/src/mlp.h"
#include "vask/src/transformer.h"

namespace vask {

// How the flow head turns noise into a latent frame. Written in "config.json"
// by name: "lsd", "drifting", "pointwise".
enum class FlowType : uint8_t {
  kLsd,        // Euler integration over lsd_decode_steps; two timestep embedders
  kDrifting,   // one pass of the flow network over the noise; no time input
  kPointwise,  // the noise plus one such pass; no time input
};

// The "flow_lm" record of "config.json". Sizes are element counts. The
// first ten fields are required in the file; the defaults below are what a
// default-constructed record holds.
struct FlowLMConfig {
  uint64_t d_model = 0;          // hidden width of the backbone
  uint64_t num_heads = 0;        // attention heads per backbone layer
  uint64_t num_layers = 0;       // backbone layers
  uint64_t dim_feedforward = 0;  // feed-forward hidden width per layer
  float max_period = 10000.0f;   // rotary embedding frequency base
  uint64_t n_bins = 0;           // text token range; the lookup table has n_bins + 1 rows
  uint64_t lut_dim = 0;          // width of one lookup-table row
  uint64_t flow_dim = 0;         // hidden width of the flow network
  uint64_t flow_depth = 0;       // residual blocks of the flow network
  uint64_t ldim = 0;             // width of one latent frame
  std::optional<Gelu> gelu;      // nothing: see effective_gelu()
  TimeRmsNorm time_rms_norm = TimeRmsNorm::kRmsVar;
  FlowType flow_type = FlowType::kLsd;
  std::optional<uint64_t> z_dim;         // nothing: no "z_proj", heads take d_model values
  std::optional<uint64_t> attn_dim;      // nothing: d_model
  std::optional<uint64_t> num_kv_heads;  // nothing: num_heads
};

}  // namespace vask

// Flow language model: a causal streaming transformer over latent frames
// whose hidden state conditions a small flow network that turns seeded
// normal noise into the next latent frame, plus an end-of-speech head.
//
//   ASSIGN_OR_RETURN(FlowLM lm, FlowLM::load(root.pp("flow_lm"), tokenizer, config.flow_lm,
//                                            config.condition_provider, config.lsd_decode_steps,
//                                            config.model_id.has_value(), {}, DType::kQ8_0));
//   ASSIGN_OR_RETURN(TTSState state, lm.init_state(1, 512));
//   ... prime `state` with the voice and text prompts ...
//   ASSIGN_OR_RETURN(NormalRng rng, NormalRng::create(seed, 0.3f));
//   StepInput in = StepInput::start(1);
//   ASSIGN_OR_RETURN(LatentSample s, lm.sample_next_latent_parts(in, empty_text, state,
//                                                                config.lsd_decode_steps, rng));
//   in = StepInput::previous(s.latent);                         // (1, 1, ldim)
//
// FlowLM is immutable after load and may serve any number of threads at once,
// each with its own TTSState and sampler. Only the transformer's linear
// layers take the weight kind given at load; everything else is 32-bit float.
// Every operation reports failure with the tensor library's error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/conditioners.h"
#include "vask/src/mlp.h"
#include "vask/src/tokenizer.h"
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

// ------------------------------------------------------------ sampler

// The engine's source of randomness: one 32-bit float per call. A sampler is
// owned by one thread at a time (it may be moved between threads) and is
// never copied.
class Rng {
 public:
  virtual ~Rng() = default;
  virtual float sample() = 0;

 protected:
  Rng() = default;
  Rng(const Rng&) = default;
  Rng& operator=(const Rng&) = default;
};

// Normal draws with mean 0 and standard deviation sqrt(temperature). The
// sequence is a function of the seed alone: the same seed gives the same
// draws in every run, build and thread, and the temperature only scales them.
//
// The generator is xoshiro256** whose four state words are the first four
// outputs of SplitMix64 started at the seed. A draw takes exactly two
// generator outputs a and b and makes one standard-normal value by the
// Box-Muller transform in double precision,
//   u1 = ((a >> 11) + 1) / 2^53 in (0, 1],  u2 = (b >> 11) / 2^53,
//   z = sqrt(-2 ln u1) · cos(2π u2),
// rounded to float; the second value of the pair is not made. The result is
// z · std + 0 (multiplied, then added).
class NormalRng final : public Rng {
 public:
  // Fails with "variation parameter is non-finite in (log)normal
  // distribution" when sqrt(temperature) is not finite (a negative, NaN or
  // infinite temperature). Temperatures 0 and -0 give all-zero draws that
  // still advance the generator.
  static tensor::Result<NormalRng> create(uint64_t seed, float temperature);

  NormalRng(NormalRng&&) = default;
  NormalRng& operator=(NormalRng&&) = default;
  NormalRng(const NormalRng&) = delete;
  NormalRng& operator=(const NormalRng&) = delete;

  float sample() override;

  float mean() const { return mean_; }
  float std_dev() const { return std_; }

 private:
  NormalRng() = default;
  uint64_t next();

  uint64_t s_[4] = {};
  float mean_ = 0.0f;
  float std_ = 1.0f;
};

// ------------------------------------------------------------ states and steps

// The state of one sequence of the flow language model: the transformer's
// streaming state and an optional condition that replaces the model's summed
// condition in every backbone pass. Copying makes a snapshot (see
// StreamingTransformerState for what copies share).
struct TTSState {
  StreamingTransformerState transformer_state;
  std::optional<tensor::Tensor> condition;  // (1, 1, d_model) or broadcastable
};

// The input of one generation step: the start of a chunk (a batch size) or
// the previous latent frame (B, T, ldim).
class StepInput {
 public:
  static StepInput start(uint64_t batch) { return StepInput(Start{batch}); }
  static StepInput previous(tensor::Tensor latent) { return StepInput(std::move(latent)); }

  bool is_start() const { return std::holds_alternative<Start>(v_); }
  // REQUIRES: is_start().
  uint64_t batch() const { return std::get<Start>(v_).batch; }
  // REQUIRES: !is_start().
  const tensor::Tensor& latent() const { return std::get<tensor::Tensor>(v_); }

 private:
  struct Start {
    uint64_t batch;
  };
  explicit StepInput(std::variant<Start, tensor::Tensor> v) : v_(std::move(v)) {}
  std::variant<Start, tensor::Tensor> v_;
};

// One unguided frame: the latent (B, 1, ldim) and the end-of-speech logits
// (B, 1).
struct LatentSample {
  tensor::Tensor latent;
  tensor::Tensor eos_logits;
};

// One guided frame: the latent (B, 1, ldim) and the end-of-speech decision.
struct LatentFrame {
  tensor::Tensor latent;
  bool end_of_speech = false;
};

// End of speech: the first logit is strictly above the threshold (NaN and
// equality are not; no logits are not).
bool is_end_of_speech(const tensor::Tensor& eos_logits, float threshold);

// ------------------------------------------------------------ model

class FlowLM {
 public:
  // Loads, under `path` (the model's prefix, "flow_lm" in the engine's
  // files), in this order, stopping at the first failure:
  //  1. the text conditioner under "conditioner" (n_bins, lut_dim -> d_model),
  //     which keeps `tokenizer` (may be null);
  //  2. the summed named conditions of `conditions` under
  //     "condition_provider.conditioners" for `condition_values`;
  //  3. the flow network under "flow_net" (ldim -> ldim, width flow_dim,
  //     flow_depth blocks, conditioned on C = z_dim or d_model values, two
  //     timestep embedders for kLsd and none otherwise);
  //  4. "z_proj.weight" (z_dim, d_model), only when z_dim is set;
  //  5. the transformer under "transformer" with flow attention (attn_dim or
  //     d_model wide, num_kv_heads or num_heads key/value heads), its linear
  //     layers of `weight_kind`, then every layer's GELU set by
  //     effective_gelu(gelu, has_model_id);
  //  6. "emb_std", "emb_mean", "bos_emb" (ldim each), "input_linear.weight"
  //     (d_model, ldim), "out_norm.weight" and "out_norm.bias" (d_model),
  //     "out_eos.weight" (1, C) and "out_eos.bias" (1);
  //  7. for kLsd, the time embeddings of lsd_decode_steps integration steps.
  static tensor::Result<FlowLM> load(const tensor::WeightPath& path,
                                     std::shared_ptr<const Tokenizer> tokenizer,
                                     const FlowLMConfig& config,
                                     const ConditionProviderConfig& conditions,
                                     uint64_t lsd_decode_steps, bool has_model_id,
                                     const ConditionValues& condition_values,
                                     tensor::DType weight_kind = tensor::DType::kF32);

  // A fresh state for `batch` sequences of at most `seq_budget` positions,
  // without a condition.
  tensor::Result<TTSState> init_state(uint64_t batch, uint64_t seq_budget) const;

  // start(B): bos_emb as (B, 1, ldim); previous(latent): the latent as given.
  tensor::Result<tensor::Tensor> step_embedding(const StepInput& input) const;

  // x (B, T, d_model), the projected step input, and text (B, S, d_model),
  // S may be 0 -> (B, n, C): the last n positions after the transformer,
  // out_norm (epsilon 1e-5) and z_proj. The state's condition, else the
  // summed condition, is added to x only. Advances the state by S + T.
  // Fails before touching the state on n > S + T or shapes that do not fit;
  // a failure inside the transformer leaves the positions already written.
  tensor::Result<tensor::Tensor> backbone(const tensor::Tensor& x, const tensor::Tensor& text,
                                          uint64_t n, TTSState& state,
                                          tensor::Pool& pool = tensor::Pool::global()) const;

  // One frame without guidance: the hidden state of the last position after
  // one backbone pass over `input`, then sample_from with `steps`
  // integration steps.
  tensor::Result<LatentSample> sample_next_latent_parts(
      const StepInput& input, const tensor::Tensor& text, TTSState& state, uint64_t steps,
      Rng& rng, tensor::Pool& pool = tensor::Pool::global()) const;

  // One frame with classifier-free guidance: the projected input goes through
  // the backbone with `cond_state`, then with `null_state`; the hidden state
  // h_u + cfg_coef · (h_c − h_u) is sampled and its first end-of-speech
  // logit compared with `eos_threshold` (is_end_of_speech). A failure of the
  // null pass leaves cond_state advanced.
  tensor::Result<LatentFrame> sample_next_latent_cfg(
      const StepInput& input, const tensor::Tensor& text, TTSState& cond_state, float cfg_coef,
      float eos_threshold, TTSState& null_state, uint64_t steps, Rng& rng,
      tensor::Pool& pool = tensor::Pool::global()) const;

  // h (B, C): draws the noise (B · ldim samples, before anything else), runs
  // out_eos on h and decodes by the flow type (kLsd: lsd_decode over the
  // stored time embeddings when `steps` equals their count, else over ones
  // made for `steps`). Returns the latent reshaped to (h.dim(0), 1, ldim).
  tensor::Result<LatentSample> sample_from(const tensor::Tensor& h, uint64_t batch,
                                           uint64_t steps, Rng& rng,
                                           tensor::Pool& pool = tensor::Pool::global()) const;

  // (B, ldim) filled by B · ldim successive samples, row-major.
  tensor::Result<tensor::Tensor> sample_noise(Rng& rng, uint64_t batch) const;

  const LUTConditioner& conditioner() const { return conditioner_; }
  const SimpleMLPAdaLN& flow_net() const { return flow_net_; }
  const StreamingTransformer& transformer() const { return transformer_; }
  const tensor::Tensor& emb_std() const { return emb_std_; }
  const tensor::Tensor& emb_mean() const { return emb_mean_; }
  const tensor::Tensor& bos_emb() const { return bos_emb_; }
  const tensor::Linear& input_linear() const { return input_linear_; }
  const tensor::Tensor& out_norm_weight() const { return out_norm_weight_; }
  const tensor::Tensor& out_norm_bias() const { return out_norm_bias_; }
  const tensor::Linear& out_eos() const { return out_eos_; }
  const std::vector<tensor::Tensor>& time_embedding_table() const { return time_embedding_table_; }
  const std::optional<tensor::Tensor>& summed_condition() const { return summed_condition_; }
  const std::optional<tensor::Linear>& z_proj() const { return z_proj_; }
  uint64_t cond_dim() const { return cond_dim_; }
  uint64_t ldim() const { return ldim_; }
  uint64_t d_model() const { return d_model_; }
  FlowType flow_type() const { return flow_type_; }

 private:
  tensor::Result<tensor::Tensor> hidden_state(const tensor::Tensor& y, int64_t at) const;

  LUTConditioner conditioner_;
  SimpleMLPAdaLN flow_net_;
  StreamingTransformer transformer_;
  tensor::Tensor emb_std_;
  tensor::Tensor emb_mean_;
  tensor::Tensor bos_emb_;
  tensor::Linear input_linear_;
  tensor::Tensor out_norm_weight_;
  tensor::Tensor out_norm_bias_;
  tensor::Linear out_eos_;
  std::vector<tensor::Tensor> time_embedding_table_;
  std::optional<tensor::Tensor> summed_condition_;
  std::optional<tensor::Linear> z_proj_;
  uint64_t cond_dim_ = 0;
  uint64_t ldim_ = 0;
  uint64_t d_model_ = 0;
  FlowType flow_type_ = FlowType::kLsd;
};

// The time embeddings of an integration of n steps: entry i is
// flow_net.time_embedding of the (1, 1) times i / n and (i + 1) / n (each
// index converted to float, then one float division).
tensor::Result<std::vector<tensor::Tensor>> lsd_time_embeddings(
    const SimpleMLPAdaLN& flow_net, uint64_t n, tensor::Pool& pool = tensor::Pool::global());

// Euler integration of the flow network from `noise` (B, ldim) over the
// given time embeddings, all conditioned on h (B, C): x += v · (1 / n) per
// step. No embeddings: a copy of the noise.
tensor::Result<tensor::Tensor> lsd_decode(const SimpleMLPAdaLN& flow_net, const tensor::Tensor& h,
                                          const tensor::Tensor& noise,
                                          std::span<const tensor::Tensor> time_embeddings,
                                          tensor::Pool& pool = tensor::Pool::global());

}  // namespace vask

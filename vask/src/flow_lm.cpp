/*
 * Generates one latent frame at a time from text embeddings and earlier latents. A step input is
 * projected to the model width, joined after the text and run through the transformer with the
 * caller's TTSState; the last hidden state then gives an end-of-speech logit and conditions a flow
 * network that turns random noise into the next latent. load must fill the model before anything
 * else is called, and the sampling methods are const, so what changes between steps lives in the
 * state and the random generator.
 */
#include "vask/src/flow_lm.h"

#include <cmath>
#include <string>

#include "tensor/ops.h"
#include "vask/src/num.h"

namespace vask {

using tensor::Linear;
using tensor::Pool;
using tensor::Result;
using tensor::Tensor;
using tensor::WeightPath;
namespace ops = tensor::ops;

namespace {

constexpr float kOutNormEps = 1e-5f;

// Refuses a size that int64_t cannot hold, so it never becomes a negative dimension.
Result<int64_t> size_of(uint64_t v) {
  std::optional<int64_t> s = to_signed(v);
  if (!s) return tensor::fail("size " + std::to_string(v) + " is too large");
  return *s;
}

// Advances state by a fixed odd step and scrambles the result. The mapping is one-to-one, so
// successive outputs from one seed differ.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// k must be 1 to 63, as in the calls below; with 0 the right shift would be by 64, which is
// undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

Result<Tensor> scaled(const Tensor& x, float factor) {
  ASSIGN_OR_RETURN(Tensor f, Tensor::scalar(factor));
  return ops::mul(x, f);
}

}  // namespace

// ------------------------------------------------------------------ sampler

Result<NormalRng> NormalRng::create(uint64_t seed, float temperature) {
  // The temperature is a variance, so 0.25 gives a deviation of 0.5. A negative one gives NaN and
  // fails the check below, while 0 is accepted and makes every sample zero.
  const float std_dev = std::sqrt(temperature);
  if (!std::isfinite(std_dev))
    return tensor::fail("variation parameter is non-finite in (log)normal distribution");
  NormalRng rng;
  uint64_t sm = seed;
  // The generator would be stuck at zero if all four words were zero. That cannot happen, because
  // splitmix64 gives four different words even for seed 0.
  for (uint64_t& w : rng.s_) w = splitmix64(sm);
  rng.mean_ = 0.0f;
  rng.std_ = std_dev;
  return rng;
}

// One step of xoshiro256**. The output is taken from s_[1] before the update, and the updates
// build on each other, so their order fixes the sequence a seed produces.
uint64_t NormalRng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Box-Muller transform that keeps only the cosine half, so each sample uses exactly two calls of
// next and no value is carried over between calls.
float NormalRng::sample() {
  constexpr double kTwoPi = 6.283185307179586476925;
  constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
  const uint64_t a = next();
  const uint64_t b = next();
  // The top 53 bits plus one give a value in (0, 1], so the logarithm never sees zero and the
  // radius stays below about 8.6. u2 has no such need and covers [0, 1).
  const double u1 = static_cast<double>((a >> 11) + 1) * kUnit;
  const double u2 = static_cast<double>(b >> 11) * kUnit;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = kTwoPi * u2;
  const float z = static_cast<float>(radius * std::cos(angle));
  const float spread = z * std_;
  return spread + mean_;
}

// ------------------------------------------------------------------ helpers

bool is_end_of_speech(const Tensor& eos_logits, float threshold) {
  // Missing or empty logits count as speech going on. Otherwise the first value alone decides, and
  // a logit equal to the threshold does not end speech.
  if (!eos_logits.defined() || eos_logits.numel() == 0) return false;
  const std::vector<float> v = eos_logits.to_vector();
  return v[0] > threshold;
}

// Splits the time from 0 to 1 into n equal intervals and embeds the start and end of each. With n
// = 4, i = 1 gives s = 0.25 and t = 0.5. For n = 0 the loop does not run and the list is empty.
Result<std::vector<Tensor>> lsd_time_embeddings(const SimpleMLPAdaLN& flow_net, uint64_t n,
                                                Pool& pool) {
  std::vector<Tensor> out;
  const float steps = static_cast<float>(n);
  for (uint64_t i = 0; i < n; ++i) {
    const float s = static_cast<float>(i) / steps;
    const float t = static_cast<float>(i + 1) / steps;
    ASSIGN_OR_RETURN(Tensor st, Tensor::full({1, 1}, s));
    ASSIGN_OR_RETURN(Tensor tt, Tensor::full({1, 1}, t));
    const Tensor ts[] = {st, tt};
    ASSIGN_OR_RETURN(Tensor e, flow_net.time_embedding(ts, pool));
    out.push_back(std::move(e));
  }
  return out;
}

Result<Tensor> lsd_decode(const SimpleMLPAdaLN& flow_net, const Tensor& h, const Tensor& noise,
                          std::span<const Tensor> time_embeddings, Pool& pool) {
  if (!noise.defined()) return tensor::fail("lsd_decode: the noise is undefined");
  ASSIGN_OR_RETURN(Tensor x, noise.clone());
  // No steps means the noise itself is the result; returning here also keeps the division below
  // from having a zero divisor.
  if (time_embeddings.empty()) return x;
  const float dt = 1.0f / static_cast<float>(time_embeddings.size());
  // The condition's share of every step is computed before the loop.
  ASSIGN_OR_RETURN(std::vector<FlowModulation> mods,
                   flow_net.modulations(h, time_embeddings, pool));
  // Each step evaluates the network at the x left by the step before, so the order matters. With
  // four embeddings dt is 0.25, and x moves by a quarter of each predicted v.
  for (const FlowModulation& m : mods) {
    ASSIGN_OR_RETURN(Tensor v, flow_net.forward_modulated(m, x, pool));
    ASSIGN_OR_RETURN(Tensor step, scaled(v, dt));
    ASSIGN_OR_RETURN(x, ops::add(x, step));
  }
  return x;
}

// ------------------------------------------------------------------ FlowLM

Result<FlowLM> FlowLM::load(const WeightPath& path, std::shared_ptr<const Tokenizer> tokenizer,
                            const FlowLMConfig& fc, const ConditionProviderConfig& conditions,
                            uint64_t lsd_decode_steps, bool has_model_id,
                            const ConditionValues& condition_values, tensor::DType weight_kind) {
  FlowLM lm;
  ASSIGN_OR_RETURN(lm.conditioner_, LUTConditioner::load(path.pp("conditioner"), fc.n_bins,
                                                         std::move(tokenizer), fc.lut_dim,
                                                         fc.d_model));
  ASSIGN_OR_RETURN(lm.summed_condition_,
                   load_summed_conditions(path.pp("condition_provider").pp("conditioners"),
                                          conditions, fc.d_model, condition_values));
  // Width of the hidden state that reaches the flow network and out_eos_. Without z_dim there is
  // no z_proj_, and backbone's output keeps d_model.
  const uint64_t c = fc.z_dim ? *fc.z_dim : fc.d_model;
  ASSIGN_OR_RETURN(int64_t cond_width, size_of(c));
  ASSIGN_OR_RETURN(int64_t d_model, size_of(fc.d_model));
  ASSIGN_OR_RETURN(int64_t ldim, size_of(fc.ldim));
  // The two embedders match the start and end times that lsd_time_embeddings passes. The other
  // flow types run without a time embedding.
  const uint64_t embedders = fc.flow_type == FlowType::kLsd ? 2 : 0;
  ASSIGN_OR_RETURN(lm.flow_net_,
                   SimpleMLPAdaLN::load(path.pp("flow_net"), fc.ldim, fc.flow_dim, fc.ldim, c,
                                        fc.flow_depth, embedders, fc.time_rms_norm));
  if (fc.z_dim) {
    ASSIGN_OR_RETURN(Tensor w, path.pp("z_proj").get("weight", {cond_width, d_model}));
    ASSIGN_OR_RETURN(Linear z_proj, Linear::from_f32(w));
    lm.z_proj_ = std::move(z_proj);
  }
  StreamingTransformerConfig tc;
  tc.d_model = fc.d_model;
  tc.num_heads = fc.num_heads;
  tc.num_layers = fc.num_layers;
  tc.max_period = fc.max_period;
  tc.dim_feedforward = fc.dim_feedforward;
  tc.flow_attention = FlowAttentionConfig{fc.attn_dim.value_or(fc.d_model),
                                          fc.num_kv_heads.value_or(fc.num_heads)};
  ASSIGN_OR_RETURN(lm.transformer_,
                   StreamingTransformer::load(path.pp("transformer"), tc, weight_kind));
  lm.transformer_.set_gelu(effective_gelu(fc.gelu, has_model_id));
  ASSIGN_OR_RETURN(lm.emb_std_, path.get("emb_std", {ldim}));
  ASSIGN_OR_RETURN(lm.emb_mean_, path.get("emb_mean", {ldim}));
  ASSIGN_OR_RETURN(lm.bos_emb_, path.get("bos_emb", {ldim}));
  ASSIGN_OR_RETURN(Tensor in_w, path.pp("input_linear").get("weight", {d_model, ldim}));
  ASSIGN_OR_RETURN(lm.input_linear_, Linear::from_f32(in_w));
  ASSIGN_OR_RETURN(lm.out_norm_weight_, path.pp("out_norm").get("weight", {d_model}));
  ASSIGN_OR_RETURN(lm.out_norm_bias_, path.pp("out_norm").get("bias", {d_model}));
  ASSIGN_OR_RETURN(Tensor eos_w, path.pp("out_eos").get("weight", {1, cond_width}));
  ASSIGN_OR_RETURN(Tensor eos_b, path.pp("out_eos").get("bias", {1}));
  ASSIGN_OR_RETURN(lm.out_eos_, Linear::from_f32(eos_w, eos_b));
  if (fc.flow_type == FlowType::kLsd) {
    // Needs flow_net_, loaded above. sample_from reuses this table whenever it is asked for the
    // same number of steps; for other flow types it stays empty and is not read.
    ASSIGN_OR_RETURN(lm.time_embedding_table_,
                     lsd_time_embeddings(lm.flow_net_, lsd_decode_steps));
  }
  lm.cond_dim_ = c;
  lm.ldim_ = fc.ldim;
  lm.d_model_ = fc.d_model;
  lm.flow_type_ = fc.flow_type;
  return lm;
}

Result<TTSState> FlowLM::init_state(uint64_t batch, uint64_t seq_budget) const {
  TTSState state;
  ASSIGN_OR_RETURN(state.transformer_state, transformer_.init_state(batch, seq_budget));
  return state;
}

Result<Tensor> FlowLM::step_embedding(const StepInput& input) const {
  // A latent is returned unchecked; read_step verifies its shape. A start input instead repeats
  // bos_emb_ for each batch row: with batch 2 and ldim 32, (1, 1, 32) becomes (2, 1, 32).
  if (!input.is_start()) return input.latent();
  ASSIGN_OR_RETURN(int64_t batch, size_of(input.batch()));
  ASSIGN_OR_RETURN(int64_t ldim, size_of(ldim_));
  ASSIGN_OR_RETURN(Tensor row, bos_emb_.reshape({1, 1, ldim}));
  ASSIGN_OR_RETURN(Tensor rows, row.broadcast_to({batch, 1, ldim}));
  return rows.contiguous();
}

// Runs text followed by x through the transformer and returns the last n positions, projected by
// z_proj_ if there is one. text must already have x's batch size and width; for no text, pass a
// tensor with zero positions, since an undefined one is refused.
Result<Tensor> FlowLM::backbone(const Tensor& x, const Tensor& text, uint64_t n, TTSState& state,
                                Pool& pool) const {
  if (!x.defined() || x.rank() != 3)
    return tensor::fail("backbone input must be (batch, time, width), got " +
                        (x.defined() ? x.shape_string() : std::string("nothing")));
  if (!text.defined() || text.rank() != 3)
    return tensor::fail("backbone text part must be (batch, time, width), got " +
                        (text.defined() ? text.shape_string() : std::string("nothing")));
  if (text.dim(0) != x.dim(0) || text.dim(2) != x.dim(2))
    return tensor::fail("backbone text part " + text.shape_string() + " does not match input " +
                        x.shape_string());
  const int64_t total = text.dim(1) + x.dim(1);
  // Without this limit the start of the final narrow could be negative.
  if (n > static_cast<uint64_t>(total))
    return tensor::fail("backbone asked for the last " + std::to_string(n) + " of " +
                        std::to_string(total) + " positions");

  // A condition in the state replaces the model's summed condition; the two are not added
  // together. It is applied to x only, never to the text positions.
  const std::optional<Tensor>& condition = state.condition ? state.condition : summed_condition_;
  Tensor xc = x;
  if (condition) {
    ASSIGN_OR_RETURN(xc, ops::add(x, *condition));
    // Broadcasting in the add could enlarge the result, for instance from batch 1 to batch 2, and
    // it would then no longer match the text part.
    if (!(xc.shape() == x.shape()))
      return tensor::fail("condition " + condition->shape_string() + " does not fit input " +
                          x.shape_string());
  }
  Tensor z = xc;
  if (text.dim(1) > 0) {
    const Tensor parts[] = {text, xc};
    ASSIGN_OR_RETURN(z, ops::cat(parts, 1));
  }
  ASSIGN_OR_RETURN(Tensor y, transformer_.forward(z, state.transformer_state, pool));
  ASSIGN_OR_RETURN(y, ops::layer_norm(y, out_norm_weight_, out_norm_bias_, kOutNormEps, pool));
  const int64_t len = y.dim(1), keep = static_cast<int64_t>(n);
  // With 5 text positions, 1 latent position and n = 1, an output of length 6 is cut from index 5,
  // which drops the text.
  ASSIGN_OR_RETURN(Tensor last, y.narrow(1, len - keep, keep));
  ASSIGN_OR_RETURN(last, last.contiguous());
  if (z_proj_) return z_proj_->forward(last, pool);
  return last;
}

// Picks one time position and drops the time axis: from (2, 3, 64) with at = 2 it returns (2, 64).
Result<Tensor> FlowLM::hidden_state(const Tensor& y, int64_t at) const {
  ASSIGN_OR_RETURN(Tensor pos, y.narrow(1, at, 1));
  ASSIGN_OR_RETURN(pos, pos.contiguous());
  return pos.reshape({y.dim(0), y.dim(2)});
}

namespace {

// The step input as (B, T, ldim) with its batch and time sizes.
struct StepEmbedding {
  Tensor x;
  int64_t batch = 0, time = 0;
};

Result<StepEmbedding> read_step(const FlowLM& lm, const StepInput& input) {
  StepEmbedding e;
  ASSIGN_OR_RETURN(e.x, lm.step_embedding(input));
  if (e.x.rank() != 3)
    return tensor::fail("step input must have 3 dimensions (batch, time, latent), got " +
                        e.x.shape_string());
  e.batch = e.x.dim(0);
  e.time = e.x.dim(1);
  // Callers take the hidden state at the last position, and with no positions that index would be
  // -1.
  if (e.time == 0) return tensor::fail("step input " + e.x.shape_string() + " has no positions");
  return e;
}

}  // namespace

// Asks backbone for as many positions as the step input has, so the text outputs are dropped, and
// samples from the last one. text is joined to the output of input_linear_, so it must have width
// d_model already.
Result<LatentSample> FlowLM::sample_next_latent_parts(const StepInput& input, const Tensor& text,
                                                      TTSState& state, uint64_t steps, Rng& rng,
                                                      Pool& pool) const {
  ASSIGN_OR_RETURN(StepEmbedding e, read_step(*this, input));
  ASSIGN_OR_RETURN(Tensor x, input_linear_.forward(e.x, pool));
  ASSIGN_OR_RETURN(Tensor y, backbone(x, text, static_cast<uint64_t>(e.time), state, pool));
  ASSIGN_OR_RETURN(Tensor h, hidden_state(y, y.dim(1) - 1));
  return sample_from(h, static_cast<uint64_t>(e.batch), steps, rng, pool);
}

// Classifier-free guidance on the hidden states: both passes get the same x and text and differ
// only in their TTSState. The blend happens before sampling, so a frame takes one noise draw and
// one flow decode. The two states must be separate and advance together from step to step.
Result<LatentFrame> FlowLM::sample_next_latent_cfg(const StepInput& input, const Tensor& text,
                                                   TTSState& cond_state, float cfg_coef,
                                                   float eos_threshold, TTSState& null_state,
                                                   uint64_t steps, Rng& rng, Pool& pool) const {
  ASSIGN_OR_RETURN(StepEmbedding e, read_step(*this, input));
  ASSIGN_OR_RETURN(Tensor x, input_linear_.forward(e.x, pool));
  const uint64_t n = static_cast<uint64_t>(e.time);
  ASSIGN_OR_RETURN(Tensor yc, backbone(x, text, n, cond_state, pool));
  const int64_t last = yc.dim(1) - 1;
  ASSIGN_OR_RETURN(Tensor hc, hidden_state(yc, last));
  // The index from the first pass holds here too, because both passes return n positions.
  ASSIGN_OR_RETURN(Tensor yu, backbone(x, text, n, null_state, pool));
  ASSIGN_OR_RETURN(Tensor hu, hidden_state(yu, last));
  ASSIGN_OR_RETURN(Tensor d, ops::sub(hc, hu));
  ASSIGN_OR_RETURN(Tensor g, scaled(d, cfg_coef));
  // This gives hu + cfg_coef * (hc - hu). For hc = 3, hu = 1 and a coefficient of 2 the result is
  // 5; a coefficient of 1 gives hc and 0 gives hu.
  ASSIGN_OR_RETURN(Tensor h, ops::add(g, hu));
  ASSIGN_OR_RETURN(LatentSample s, sample_from(h, static_cast<uint64_t>(e.batch), steps, rng, pool));
  return LatentFrame{std::move(s.latent), is_end_of_speech(s.eos_logits, eos_threshold)};
}

Result<Tensor> FlowLM::sample_noise(Rng& rng, uint64_t batch) const {
  ASSIGN_OR_RETURN(int64_t b, size_of(batch));
  ASSIGN_OR_RETURN(int64_t ldim, size_of(ldim_));
  ASSIGN_OR_RETURN(Tensor noise, Tensor::empty({b, ldim}));
  float* p = noise.data();
  // One draw per value in storage order, so a given seed repeats a latent only if the batch size
  // and the order of calls stay the same.
  for (int64_t i = 0; i < noise.numel(); ++i) p[i] = rng.sample();
  return noise;
}

Result<LatentSample> FlowLM::sample_from(const Tensor& h, uint64_t batch, uint64_t steps, Rng& rng,
                                         Pool& pool) const {
  // Noise is drawn before anything else here, so rng has moved on by batch times ldim samples even
  // when a later step fails.
  ASSIGN_OR_RETURN(Tensor noise, sample_noise(rng, batch));
  if (!h.defined() || h.rank() < 1)
    return tensor::fail("hidden state must have a batch dimension");
  const int64_t b0 = h.dim(0);
  ASSIGN_OR_RETURN(int64_t ldim, size_of(ldim_));
  LatentSample out;
  ASSIGN_OR_RETURN(out.eos_logits, out_eos_.forward(h, pool));
  Tensor x;
  switch (flow_type_) {
    case FlowType::kLsd: {
      // Embeddings depend on the total step count, so a table for another count cannot be cut
      // short: four steps begin with 0 to 0.25, two steps with 0 to 0.5. A differing count is
      // therefore embedded afresh on each call.
      if (steps == time_embedding_table_.size()) {
        ASSIGN_OR_RETURN(x, lsd_decode(flow_net_, h, noise, time_embedding_table_, pool));
      } else {
        ASSIGN_OR_RETURN(std::vector<Tensor> list, lsd_time_embeddings(flow_net_, steps, pool));
        ASSIGN_OR_RETURN(x, lsd_decode(flow_net_, h, noise, list, pool));
      }
      break;
    }
    case FlowType::kDrifting: {
      // The network's output is the latent itself, from a single pass; steps has no effect here.
      ASSIGN_OR_RETURN(x, flow_net_.forward(h, Tensor(), noise, pool));
      break;
    }
    case FlowType::kPointwise: {
      ASSIGN_OR_RETURN(Tensor v, flow_net_.forward(h, Tensor(), noise, pool));
      // Here the network predicts an offset from the noise, again in one pass whatever steps says.
      ASSIGN_OR_RETURN(x, ops::add(noise, v));
      break;
    }
  }
  // Adds a time axis of one, giving the (batch, time, latent) layout that read_step expects of a
  // step input.
  ASSIGN_OR_RETURN(out.latent, x.reshape({b0, 1, ldim}));
  return out;
}

}  // namespace vask

// A scripted stand-in for the TTS model, for the generation tests. Test-only.
//
// A chunk's token ids are its script: tokens[0] is the 1-based frame from
// which on every step signals end of speech (0: never), tokens[1], when
// present, one of the Behaviour values. Latents are (1, 1, 3):
// [a draw of the sampler, behaviour, frame index in the chunk]. Decoding
// gives kHop samples per frame, sample j of a frame being
//   latent[0] + 1000 * (frames decoded since the codec state was fresh) + j,
// so a codec reset, and the order of frames, show in the samples.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "vask/src/synth/model.h"

namespace vask::synth::testing {

inline constexpr int64_t kHop = 4;
inline constexpr float kEosThreshold = 0.5f;

enum Behaviour : TokenId {
  kNormal = 0,
  kFailPrompt = 1,   // prompt_text fails
  kFailStep = 2,     // the third step fails
  kThrowStep = 3,    // the third step throws
  kFailDecode = 4,   // decoding a frame of this chunk fails
  kThrowDecode = 5,  // decoding a frame of this chunk throws
};

inline bool is(float behaviour, Behaviour b) { return behaviour == static_cast<float>(b); }

class FakeModel final : public GenerationModel {
 public:
  // Called on the generator's thread: before each prompt_text with the
  // 0-based number of that prompt, and after each step with the number of
  // steps so far, with the thread's pool seat given up, so they may wait
  // for the other threads. Set them before a generation starts.
  std::function<void(uint64_t)> on_prompt;
  std::function<void(uint64_t)> on_step;
  std::shared_ptr<const Tokenizer> tokenizer_;
  bool fail_codec_init = false;

  mutable std::atomic<uint64_t> prompts{0};
  mutable std::atomic<uint64_t> null_prompts{0};
  mutable std::atomic<uint64_t> steps{0};
  mutable std::atomic<uint64_t> guided_steps{0};
  mutable std::atomic<uint64_t> prev_errors{0};  // a step got the wrong previous latent
  mutable std::atomic<uint64_t> decode_calls{0};

  uint32_t sample_rate() const override { return 8000; }
  float eos_threshold() const override { return kEosThreshold; }
  const Tokenizer* tokenizer() const override { return tokenizer_.get(); }

  tensor::Status prompt_text(TTSState& state, std::span<const TokenId> ids) const override {
    const uint64_t n = prompts.fetch_add(1);
    if (on_prompt) tensor::without_seat([&] { on_prompt(n); });
    const float eos_at = ids.empty() ? 0.0f : static_cast<float>(ids[0]);
    const float behaviour = ids.size() > 1 ? static_cast<float>(ids[1]) : 0.0f;
    if (is(behaviour, kFailPrompt)) return tensor::fail("scripted prompt failure");
    // The chunk's script and its frame counter ride in the condition.
    auto c = tensor::Tensor::from_data({3}, std::vector<float>{eos_at, behaviour, 0.0f});
    if (!c.ok()) return base::unexpected(c.error());
    state.condition = std::move(c).value();
    return {};
  }

  tensor::Status prompt_text_null(TTSState&) const override {
    ++null_prompts;
    return {};
  }

  tensor::Result<LatentFrame> generate_step_cfg(TTSState& state, TTSState&,
                                                const std::optional<tensor::Tensor>& prev,
                                                float, Rng& rng) const override {
    ++guided_steps;
    ASSIGN_OR_RETURN(Step s, step(state, prev, rng));
    return LatentFrame{std::move(s.latent), s.eos > kEosThreshold};
  }

  tensor::Result<LatentSample> generate_step_parts(TTSState& state,
                                                   const std::optional<tensor::Tensor>& prev,
                                                   Rng& rng) const override {
    ASSIGN_OR_RETURN(Step s, step(state, prev, rng));
    ASSIGN_OR_RETURN(tensor::Tensor logits, tensor::Tensor::from_data({1, 1}, std::vector<float>{s.eos}));
    return LatentSample{std::move(s.latent), std::move(logits)};
  }

  tensor::Tensor latent_for_codec(const tensor::Tensor& latent) const override { return latent; }

  tensor::Result<CodecDecoderState> init_codec_state() const override {
    if (fail_codec_init) return tensor::fail("scripted codec failure");
    return CodecDecoderState{};
  }

  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latents,
                                               CodecDecoderState& state,
                                               tensor::Pool&) const override {
    ++decode_calls;
    if (latents.rank() != 3 || latents.dim(0) != 1 || latents.dim(2) != 3)
      return tensor::fail("fake decode: bad latents " + latents.shape_string());
    const std::vector<float> v = latents.to_vector();
    float done = 0;
    if (state.upsample) done = state.upsample->prev_ys.to_vector()[0];
    const int64_t t_len = latents.dim(1);
    std::vector<float> pcm;
    for (int64_t t = 0; t < t_len; ++t) {
      const float behaviour = v[t * 3 + 1];
      if (is(behaviour, kFailDecode)) return tensor::fail("scripted decode failure");
      if (is(behaviour, kThrowDecode)) throw std::runtime_error("scripted decode exception");
      for (int64_t j = 0; j < kHop; ++j)
        pcm.push_back(v[t * 3] + 1000.0f * (done + static_cast<float>(t)) + static_cast<float>(j));
    }
    // States are snapshots: replace, never write in place.
    ASSIGN_OR_RETURN(tensor::Tensor counter,
                     tensor::Tensor::from_data({1}, std::vector<float>{done + static_cast<float>(t_len)}));
    state.upsample = StreamingConvTr1dState{std::move(counter)};
    return tensor::Tensor::from_data({1, 1, t_len * kHop}, pcm);
  }

  // The samples the fake codec gives for frames with these first latent
  // values, decoded from a fresh state.
  static std::vector<float> expected_pcm(const std::vector<float>& firsts) {
    std::vector<float> out;
    for (size_t t = 0; t < firsts.size(); ++t)
      for (int64_t j = 0; j < kHop; ++j)
        out.push_back(firsts[t] + 1000.0f * static_cast<float>(t) + static_cast<float>(j));
    return out;
  }

 private:
  struct Step {
    tensor::Tensor latent;
    float eos;
  };

  tensor::Result<Step> step(TTSState& state, const std::optional<tensor::Tensor>& prev,
                            Rng& rng) const {
    if (!state.condition) return tensor::fail("fake step: no prompt fed");
    const std::vector<float> c = state.condition->to_vector();
    const float eos_at = c[0], behaviour = c[1], frame = c[2];
    const bool prev_ok = frame == 0.0f ? !prev.has_value()
                                       : prev.has_value() && prev->to_vector()[2] == frame - 1.0f;
    if (!prev_ok) ++prev_errors;
    const uint64_t n = steps.fetch_add(1) + 1;
    if (frame == 2.0f && is(behaviour, kFailStep)) return tensor::fail("scripted step failure");
    if (frame == 2.0f && is(behaviour, kThrowStep)) throw std::runtime_error("scripted step exception");
    ASSIGN_OR_RETURN(tensor::Tensor next,
                     tensor::Tensor::from_data({3}, std::vector<float>{eos_at, behaviour, frame + 1.0f}));
    state.condition = std::move(next);
    const float eos = eos_at > 0.0f && frame + 1.0f >= eos_at ? 1.0f : 0.0f;
    ASSIGN_OR_RETURN(tensor::Tensor latent, tensor::Tensor::from_data(
                                                {1, 1, 3}, std::vector<float>{rng.sample(), behaviour, frame}));
    if (on_step) tensor::without_seat([&] { on_step(n); });
    return Step{std::move(latent), eos};
  }
};

// Draws 0, 1, 2, ... so that latents are easy to follow.
class CountingRng final : public Rng {
 public:
  float sample() override { return next_++; }

 private:
  float next_ = 0;
};

}  // namespace vask::synth::testing

/*
 * Adapts a loaded TTSModel to the GenerationModel interface that the generation workers call. The
 * overrides pass their arguments on to the held model; only sample_rate narrows its result and
 * init_codec_state supplies arguments of its own. The adapter's one member is a shared pointer to
 * a const model, so it keeps nothing between calls: whatever advances during a generation lives in
 * the states and sampler the caller passes in. The class is local to this file and is obtained
 * through GenerationModel::of.
 */
#include "vask/src/synth/model.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vask/src/tts_model.h"

namespace vask::synth {
namespace {

class LoadedModel final : public GenerationModel {
 public:
  explicit LoadedModel(std::shared_ptr<const TTSModel> model) : m_(std::move(model)) {}

  uint32_t sample_rate() const override {
    // A rate too large for 32 bits saturates at 4294967295 instead of wrapping to a small one.
    return static_cast<uint32_t>(
        std::min<uint64_t>(m_->sample_rate(), std::numeric_limits<uint32_t>::max()));
  }
  float eos_threshold() const override { return m_->eos_threshold(); }
  const Tokenizer* tokenizer() const override { return m_->tokenizer(); }

  tensor::Status prompt_text(TTSState& state, std::span<const TokenId> ids) const override {
    return m_->prompt_text(state, ids);
  }
  tensor::Status prompt_text_null(TTSState& state) const override {
    return m_->prompt_text_null(state);
  }
  tensor::Result<LatentFrame> generate_step_cfg(TTSState& state, TTSState& null_state,
                                                const std::optional<tensor::Tensor>& prev,
                                                float cfg_coef, Rng& rng) const override {
    return m_->generate_step_cfg(state, null_state, prev, cfg_coef, rng);
  }
  tensor::Result<LatentSample> generate_step_parts(TTSState& state,
                                                   const std::optional<tensor::Tensor>& prev,
                                                   Rng& rng) const override {
    return m_->generate_step_parts(state, prev, rng);
  }
  tensor::Tensor latent_for_codec(const tensor::Tensor& latent) const override {
    return m_->latent_for_codec(latent);
  }
  tensor::Result<CodecDecoderState> init_codec_state() const override {
    return m_->codec().init_state(1, 0);
  }
  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latents,
                                               CodecDecoderState& state,
                                               tensor::Pool& pool) const override {
    return m_->decode_latent(latents, state, pool);
  }

 private:
  std::shared_ptr<const TTSModel> m_;
};

}  // namespace

std::shared_ptr<const GenerationModel> GenerationModel::of(std::shared_ptr<const TTSModel> model) {
  // The adapter takes over this reference, so the model lives as long as a session or worker holds
  // the result.
  return std::make_shared<LoadedModel>(std::move(model));
}

}  // namespace vask::synth

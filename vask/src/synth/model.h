// The TTS model as a generation uses it.
//
// Sessions and their workers reach the model only through GenerationModel,
// so the generation machinery can be driven by a small stand-in as well as
// by the loaded TTS model (GenerationModel::of). Implementations are
// read-only and shared by any number of threads; the states and the sampler
// passed in belong to the calling thread. Failures are the tensor library's
// errors; the session converts them with Error::from_tensor_error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tensor/error.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "vask/src/codec.h"
#include "vask/src/flow_lm.h"
#include "vask/src/tokenizer.h"

namespace vask {
class TTSModel;
}

namespace vask::synth {

class GenerationModel {
 public:
  virtual ~GenerationModel() = default;

  // The loaded TTS model behind this interface; the result shares it.
  static std::shared_ptr<const GenerationModel> of(std::shared_ptr<const TTSModel> model);

  // Output sample rate of the codec, in Hz.
  virtual uint32_t sample_rate() const = 0;
  // End of speech: the first end-of-speech logit strictly above this.
  virtual float eos_threshold() const = 0;
  // The text conditioner's tokenizer, or null when the model has none.
  virtual const Tokenizer* tokenizer() const = 0;

  // Feeds a chunk's text prompt into `state`.
  virtual tensor::Status prompt_text(TTSState& state, std::span<const TokenId> ids) const = 0;
  // Feeds the guidance null branch's text prompt into `state`.
  virtual tensor::Status prompt_text_null(TTSState& state) const = 0;
  // One guided step: both states advance by one position.
  virtual tensor::Result<LatentFrame> generate_step_cfg(TTSState& state, TTSState& null_state,
                                                        const std::optional<tensor::Tensor>& prev,
                                                        float cfg_coef, Rng& rng) const = 0;
  // One unguided step: the state advances by one position.
  virtual tensor::Result<LatentSample> generate_step_parts(
      TTSState& state, const std::optional<tensor::Tensor>& prev, Rng& rng) const = 0;
  // What a step's latent (1, 1, ldim) hands to the decoding side.
  virtual tensor::Tensor latent_for_codec(const tensor::Tensor& latent) const = 0;

  // A fresh codec decoder state for one stream.
  virtual tensor::Result<CodecDecoderState> init_codec_state() const = 0;
  // latents (1, T, ldim) -> PCM (1, channels, samples), computed on `pool`;
  // advances `state`.
  virtual tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latents,
                                                       CodecDecoderState& state,
                                                       tensor::Pool& pool) const = 0;
};

}  // namespace vask::synth

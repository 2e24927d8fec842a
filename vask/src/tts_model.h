// TTS model: the engine configuration read from "config.json", the whole
// text-to-speech model (flow language model, codec decoder, speaker
// projection, prefix sinks) with its prompts, generation step and latent
// decoding, the voice audio encoder, and the shaping of text into prompts
// and sentence groups:
//
//   PreparedPrompt p = prepare_text_prompt("  hello\r\n world ");
//   // p.text == "Hello world.", p.frames_after_eos == 3
//
//   ASSIGN_OR_RETURN(TTSModel model, TTSModel::load(root, tokenizer, config, {}, DType::kQ8_0));
//   ASSIGN_OR_RETURN(TTSState primed, model.init_flow_lm_state(1, budget));
//   RETURN_IF_ERROR(model.prompt_audio(primed, voice));             // (1, T, d_model)
//   TTSState state = primed;                                         // per chunk
//   RETURN_IF_ERROR(model.prompt_text(state, chunk.tokens));
//   std::optional<Tensor> prev;
//   for (...) {
//     ASSIGN_OR_RETURN(LatentSample s, model.generate_step_parts(state, prev, rng));
//     if (is_end_of_speech(s.eos_logits, model.eos_threshold())) ...
//     prev = s.latent;
//   }
//   ASSIGN_OR_RETURN(Tensor pcm, model.decode_latent(frames, codec_state));  // (1, 1, samples)
//
// A TTSModel is immutable once loaded (after the builder's end-of-speech
// override) and shared read-only by every session and worker; all mutable
// data lives in the TTSStates, the samplers and the codec decoder states of
// the callers. Model operations report failure with the tensor library's
// error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/error.h"
#include "tensor/linear.h"
#include "tensor/pool.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/codec.h"
#include "vask/src/conditioners.h"
#include "vask/src/flow_lm.h"
#include "vask/src/tokenizer.h"

namespace vask {

// ------------------------------------------------------------ configuration

// Identifies the trained model; only its presence is used (it selects the
// default GELU, see effective_gelu()).
struct ModelId {
  std::string sig;
  uint64_t epoch = 0;
};

// A learned prefix ("sink") of one prompt slot.
struct PrefixSinkConfig {
  bool dropped_token = false;  // also load "{slot}.sink_dropped"
};

// The separate codec whose encoder turns voice audio into a speaker
// embedding.
struct SpeakerCodecConfig {
  std::string prefix;  // tensor-name prefix of its weights
  CodecConfig codec;
};

// A voice baked into the checkpoint.
struct VoiceConfig {
  std::string name;
  std::map<std::string, std::string> conditions;  // condition name -> value
  std::string prefix;  // full tensor name of the voice's speaker latents
};

// The whole engine configuration. Read once per engine, read-only afterwards;
// copies are deep.
struct TTSConfig {
  FlowLMConfig flow_lm;
  CodecConfig codec;                      // the codec that produces the audio
  uint64_t lsd_decode_steps = 0;          // Euler steps per latent frame
  float eos_threshold = 0;                // end of speech when the logit is above this
  std::optional<ModelId> model_id;
  float audio_prompt_min_duration = 10.0f;  // seconds
  float audio_prompt_max_duration = 10.0f;  // seconds
  bool cfg_null_audio_empty = false;      // the guidance null branch gets no voice audio
  bool cfg_null_text_empty = false;       // the guidance null branch gets no text
  std::map<std::string, PrefixSinkConfig> prefix_sinks;  // by slot name, byte order
  std::optional<SpeakerCodecConfig> speaker_codec;       // nothing: "codec" with prefix "codec"
  ConditionProviderConfig condition_provider;            // "conditioners" and "fuser"
  std::vector<VoiceConfig> voices;
  std::vector<std::string> languages;     // two-letter codes; empty: no check
  std::optional<std::vector<std::string>> embeddings_ext;  // accepted voice-file extensions
  uint64_t audio_delay = 0;               // read and kept; unused
};

// ------------------------------------------------------------ model

// The prefix sink slots: the "prefix_sinks" key, and the weight path of the
// slot's ".sink" and ".sink_dropped" tensors.
inline constexpr std::string_view kSpeakerSinkKey = "speaker_wavs";
inline constexpr std::string_view kSpeakerSinkPath = "flow_lm.condition_provider.conditioners.speaker_wavs";
inline constexpr std::string_view kTextSinkKey = "transcript_in_segment";
inline constexpr std::string_view kTextSinkPath = "flow_lm.conditioner";

// A learned position placed in front of a prompt.
struct PrefixSink {
  tensor::Tensor sink;                         // (1, 1, d_model)
  std::optional<tensor::Tensor> sink_dropped;  // (1, 1, d_model): used before an empty prompt

  // sink_dropped when `empty_prompt` and there is one, else sink.
  const tensor::Tensor& choose(bool empty_prompt) const {
    return empty_prompt && sink_dropped ? *sink_dropped : sink;
  }
};

// The codec configuration that a model built with `config` runs: `codec`
// with an absent gelu replaced by kErf when the configuration has a model_id
// and by kTanh when it has none.
CodecConfig with_gelu_default(CodecConfig codec, const TTSConfig& config);

class TTSModel {
 public:
  // Loads, in this order, stopping at the first failure:
  //  1. the flow language model under "flow_lm" (FlowLM::load with the
  //     tokenizer, the configuration, the condition values and `weight_kind`);
  //  2. the codec decoder under "codec" (with_gelu_default(config.codec));
  //  3. the speaker projection "flow_lm.speaker_proj_weight", when stored;
  //  4. the prefix sinks of config.prefix_sinks in key order: "{slot}.sink"
  //     (1, 1, d_model), and "{slot}.sink_dropped" when dropped_token. A key
  //     other than kSpeakerSinkKey and kTextSinkKey fails with
  //     "unsupported prefix sink {key}" (the key quoted);
  //  5. sinks without cfg_null_audio_empty fail with "a checkpoint with
  //     prefix_sinks needs cfg_null_audio_empty: true".
  // `root` is the weight store's root path (names after the loader's
  // renaming).
  static tensor::Result<TTSModel> load(const tensor::WeightPath& root,
                                       std::shared_ptr<const Tokenizer> tokenizer, const TTSConfig& config,
                                       const ConditionValues& condition_values,
                                       tensor::DType weight_kind = tensor::DType::kF32);

  // Replaces the end-of-speech threshold. Setup only, before sharing.
  void set_eos_threshold(float threshold) { eos_threshold_ = threshold; }
  // Converts the codec decoder to int8 layers (CodecDecoder::quantize_q8).
  // Setup only, before sharing.
  tensor::Status quantize_codec_q8() { return codec_.quantize_q8(); }

  // ---- states and prompts ----
  // Prompts write keys and values at the state's position and advance it;
  // their output is dropped and no condition is added. A failure before the
  // transformer runs (shapes, token ids) leaves the state unchanged; one
  // inside it (such as a sequence budget too small) may leave the layers at
  // different positions, and the state must be dropped.

  // A fresh state: every layer at position 0, no condition.
  tensor::Result<TTSState> init_flow_lm_state(uint64_t batch, uint64_t seq_budget) const;

  // Feeds a voice: `embedding` (1, T, d_model), after the speaker sink when
  // there is one (its dropped form when T is 0). Advances by T, or T + 1
  // with a sink. With a sink, an embedding of another rank fails before
  // anything else.
  tensor::Status prompt_audio(TTSState& state, const tensor::Tensor& embedding,
                              tensor::Pool& pool = tensor::Pool::global()) const;
  // Feeds "no voice": the speaker sink alone (its dropped form when there is
  // one), or nothing without a speaker sink.
  tensor::Status prompt_no_voice(TTSState& state, tensor::Pool& pool = tensor::Pool::global()) const;
  // Feeds a chunk's text: the embeddings of `ids`, after the text sink when
  // there is one (its dropped form for no ids). Advances by N, or N + 1.
  tensor::Status prompt_text(TTSState& state, std::span<const TokenId> ids,
                             tensor::Pool& pool = tensor::Pool::global()) const;
  // Feeds the guidance null branch's text: the text sink alone (dropped form
  // when there is one); else nothing when cfg_null_text_empty; else the text
  // conditioner's learnt padding; else fails with "Model does not support
  // null text prompt".
  tensor::Status prompt_text_null(TTSState& state, tensor::Pool& pool = tensor::Pool::global()) const;
  // The step shared by every prompt: text (1, S, d_model) followed by
  // input_linear(latents (1, L, ldim)) through the transformer, advancing
  // the state by S + L.
  tensor::Status run_backbone_and_increment(TTSState& state, const tensor::Tensor& text,
                                            const tensor::Tensor& latents,
                                            tensor::Pool& pool = tensor::Pool::global()) const;

  // ---- generation ----

  // One frame with classifier-free guidance: both states advance by one
  // position. `prev` is the previous frame of the chunk (1, 1, ldim), none
  // for its first frame (the start embedding is used). The hidden state is
  // h_null + cfg_coef · (h_cond − h_null); end of speech is the first logit
  // strictly above eos_threshold().
  tensor::Result<LatentFrame> generate_step_cfg(TTSState& state, TTSState& null_state,
                                                const std::optional<tensor::Tensor>& prev, float cfg_coef,
                                                Rng& rng, tensor::Pool& pool = tensor::Pool::global()) const;
  // One frame without guidance: the state advances by one position; the
  // caller judges the logits (is_end_of_speech with eos_threshold()).
  tensor::Result<LatentSample> generate_step_parts(TTSState& state, const std::optional<tensor::Tensor>& prev,
                                                   Rng& rng,
                                                   tensor::Pool& pool = tensor::Pool::global()) const;
  // What goes from a step to the decoder: the latent itself (a new handle to
  // the same values).
  tensor::Tensor latent_for_codec(const tensor::Tensor& latent) const { return latent; }
  // latents (B, T, ldim) in the flow model's normalised space -> the codec's
  // PCM (B, channels, T · hop): un-normalised with emb_std and emb_mean,
  // projected by the codec's latent projection and decoded with `state`,
  // which advances.
  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latents, CodecDecoderState& state,
                                               tensor::Pool& pool = tensor::Pool::global()) const;

  // ---- read access ----
  const FlowLM& flow_lm() const { return flow_lm_; }
  const CodecDecoder& codec() const { return codec_; }
  // The flow model's tokenizer (null when it was loaded without one).
  const Tokenizer* tokenizer() const { return flow_lm_.conditioner().tokenizer(); }
  const std::optional<tensor::Linear>& speaker_proj() const { return speaker_proj_; }
  const std::optional<PrefixSink>& speaker_sink() const { return speaker_sink_; }
  const std::optional<PrefixSink>& text_sink() const { return text_sink_; }
  uint64_t lsd_decode_steps() const { return lsd_decode_steps_; }
  float eos_threshold() const { return eos_threshold_; }
  bool cfg_null_text_empty() const { return cfg_null_text_empty_; }
  uint64_t sample_rate() const { return codec_.sample_rate(); }
  // Width of every prompt embedding (the text conditioner's output width).
  uint64_t d_model() const { return flow_lm_.conditioner().model_dim(); }

 private:
  tensor::Result<tensor::Tensor> empty_text() const;
  tensor::Result<tensor::Tensor> empty_latents() const;

  FlowLM flow_lm_;
  CodecDecoder codec_;
  std::optional<tensor::Linear> speaker_proj_;
  std::optional<PrefixSink> speaker_sink_;
  std::optional<PrefixSink> text_sink_;
  uint64_t lsd_decode_steps_ = 0;
  float eos_threshold_ = 0;
  bool cfg_null_text_empty_ = false;
};

// ------------------------------------------------------------ voice encoder

// Turns a recording into a speaker embedding for prompt_audio: the codec
// encoder's latent frames projected by the speaker projection. Immutable
// after load; encode_audio may run on several threads at once.
class CodecEnc {
 public:
  // The prefix of the speaker encoder's weights: speaker_codec's prefix when
  // the configuration has one, else "codec".
  static std::string weight_prefix(const TTSConfig& config);
  // Whether the weights carry a speaker encoder:
  // "{weight_prefix}.encoder.model.0.conv.weight" is stored.
  static bool present(const tensor::WeightPath& root, const TTSConfig& config);

  // Loads the codec encoder under weight_prefix(config) with the speaker
  // codec configuration (speaker_codec's codec, else codec; gelu default as
  // for the model), then the speaker projection. From a GGUF store the
  // encoder's weights are fingerprinted and left in the file until the
  // first encode_audio reads them (tensor::WeightStore::defer): only
  // cloning a voice needs them, and they are a quarter of the model. Fails
  // with the encoder's
  // error, or, when "flow_lm.speaker_proj_weight" is not stored, with
  // "checkpoint has a speaker encoder under `{prefix}` but no speaker
  // projection (`flow_lm.speaker_proj_weight`), which voice cloning needs.
  // ..." (see the .cpp for the whole text).
  static tensor::Result<CodecEnc> load(const tensor::WeightPath& root, const TTSConfig& config);

  // pcm (1, 1, N) at the codec's sample rate -> (1, T, d_model), T being the
  // codec frames of N samples padded to whole frames. Every call starts from
  // a fresh encoder state. Fails, computing nothing, when the encoder's
  // weights cannot be read, or have changed in the file since load.
  tensor::Result<tensor::Tensor> encode_audio(const tensor::Tensor& pcm,
                                              tensor::Pool& pool = tensor::Pool::global()) const;

  const tensor::Linear& speaker_proj() const { return speaker_proj_; }
  // Its weights are those of the file only once encode_audio has run.
  const CodecEncoder& encoder() const { return encoder_; }

 private:
  tensor::Linear speaker_proj_;
  CodecEncoder encoder_;
  std::shared_ptr<const tensor::DeferredWeights> weights_;  // null: read at load
};

// ------------------------------------------------------------ text prompts

// The shape of the text the model is conditioned on, and the grouping of a
// whole text's sentences into chunks of a bounded number of tokens. Both
// functions are pure; split_into_best_sentences only borrows the tokenizer.
// Whitespace means the Unicode White_Space characters; ill-formed UTF-8
// reads as U+FFFD.

// Token limit of a sentence group when the caller gives none.
inline constexpr uint64_t kDefaultGroupTokens = 50;

struct PreparedPrompt {
  // One line, single spaces, the first character upper-cased, and a final
  // mark after a last letter or digit: "।" after Devanagari, "。" after kana
  // and CJK ideographs, "." otherwise. Empty for a blank text.
  std::string text;
  // Frames generated after the model first signals end of speech: 3 when
  // the text has fewer than 5 words, else 1.
  uint64_t frames_after_eos = 3;
};

// Never fails.
PreparedPrompt prepare_text_prompt(std::string_view text);

// Encodes the prepared `text` once, finds sentence ends on the tokens (a
// sentence ends after one or more tokens that decode to . ! ? ؟ ... 。 ！ ？ ।)
// and packs whole sentences, in order, into groups of at most `max_tokens`
// tokens (kDefaultGroupTokens when none). A sentence over the limit forms a
// group of its own. Each group's text is the decoding of its tokens, trimmed.
// A text without tokens gives no group. Fails only with the tokenizer's
// error, unchanged.
tensor::Result<std::vector<std::string>> split_into_best_sentences(
    const Tokenizer& tokenizer, std::string_view text, std::optional<uint64_t> max_tokens = std::nullopt);

}  // namespace vask

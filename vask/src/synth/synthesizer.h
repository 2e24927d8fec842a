// The synthesizer behind SynthApi: the voice registry, the primed-state
// cache and session opening.
//
//   SynthParts parts;                        // what the engine builder loaded
//   parts.model = model;  parts.config = config;  parts.conditioners = std::move(named);
//   parts.graph_pool = std::make_shared<GraphPool>();
//   auto synth = std::make_unique<SynthOf>(std::move(parts));
//   synth->insert_voice("Arvelle", Voice{embedding});          // a checkpoint voice
//   RETURN_IF_ERROR(synth->set_conditions({}));
//   RETURN_IF_ERROR(synth->add_voice_file("Tovin", dir / "voices" / "tovin.safetensors"));
//
// Session opening primes a fresh model state with the voice prompt once per
// (voice, guidance) and caches it at exactly the prompt's length; every
// session gets its own copy of the primed positions in new buffers of its
// budget, so no two sessions (nor the cache) ever share writable key/value
// storage, whatever runs concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/tensor.h"
#include "vask/src/conditioners.h"
#include "vask/src/flow_lm.h"
#include "vask/src/plan.h"
#include "vask/src/synth/step_graph.h"
#include "vask/src/synth/api.h"
#include "vask/src/synth/model.h"
#include "vask/src/synth/recent.h"
#include "vask/src/synth/session.h"
#include "vask/src/tts_model.h"

namespace vask::synth {

// A registered voice.
struct Voice {
  tensor::Tensor embedding;                     // (1, L, width): L prompt positions
  std::optional<tensor::Tensor> null_embedding; // guidance null-branch prompt, like embedding
  std::optional<tensor::Tensor> condition;      // own summed condition (set_conditions only)
};

// One cached priming: the state after the voice prompt, and the guidance
// null branch's state in entries keyed as guided. Never written after it
// is cached; copies share its (full) buffers read-only.
struct Primed {
  TTSState state;
  std::optional<TTSState> null_state;
};

// Everything the synthesizer holds besides its voices and cache, as the
// engine builder assembles it.
struct SynthParts {
  std::shared_ptr<const TTSModel> model;    // REQUIRED; shared read-only with sessions
  std::optional<CodecEnc> speaker_encoder;  // present when the checkpoint can clone voices
  TTSConfig config;
  Defaults defaults;
  Conditioners conditioners;                // the checkpoint's named conditioners
  std::shared_ptr<GraphPool> graph_pool;    // REQUIRED; shared with every session
  preprocess::Normalize normalize;
  bool single_thread = false;               // copied into every session
  Quant quant = Quant::kF32;
};

// Most positions a chunk may hold, whatever max_tokens says.
inline constexpr uint64_t kMaxChunkTokens = 200;
// Positions a session's budget reserves for the voice prompt at least.
inline constexpr uint64_t kPromptFloor = 512;

// Budget terms (all sums saturate at 2^64 - 1). A model's prefix sinks take
// a position each: the speaker sink one before the voice prompt, the text
// sink one before every chunk's text (`text_sink`, 0 or 1).
// base: kPromptFloor without a voice, else max(kPromptFloor, prompt
// positions), the positions counting the speaker sink when there is one.
uint64_t budget_base(std::optional<uint64_t> prompt_positions);
// The largest text_sink + tokens + max_frames over `chunks`; 0 for none.
uint64_t chunk_term(std::span<const Chunk> chunks, uint64_t text_sink = 0);
// text_sink + m + plan::frame_allowance(m) with m = min(max_tokens,
// kMaxChunkTokens): the chunk term of one chunk of m tokens.
uint64_t reserve_term(uint64_t max_tokens, double frame_rate, uint64_t text_sink = 0);

// A copy of `state` whose flow key/value buffers are new, hold `seq_budget`
// positions and the filled ones copied in; the condition is shared. Fails
// (TensorLibrary) with "cannot fit {filled} filled KV positions into a
// budget of {seq_budget}" when they do not fit. `state` is not changed.
Result<TTSState> grow(const TTSState& state, uint64_t seq_budget);

// Positions filled in `state`: the position of its first flow-kind layer
// state, 0 when there is none.
uint64_t filled_positions(const TTSState& state);

class SynthOf final : public SynthApi {
 public:
  // REQUIRES: parts.model and parts.graph_pool are set.
  explicit SynthOf(SynthParts parts);

  // Enters `voice` under `name` without any check, replacing a voice of that
  // name and dropping its cached states: the builder's checkpoint voices.
  void insert_voice(std::string name, Voice voice);

  // ---- SynthApi ----
  uint32_t sample_rate() const override;
  const TTSConfig& config() const override { return config_; }
  preprocess::Normalize normalization() const override { return normalize_; }
  std::string device_name() const override;
  std::vector<std::string> voices() const override;
  const std::vector<std::string>& languages() const override { return config_.languages; }
  std::optional<std::string> default_voice() const override;
  bool supports_voice_cloning() const override;
  uint32_t voice_prompt_sample_rate() const override;

  Status add_voice_file(std::string_view name, const std::filesystem::path& path) override;
  Status add_voice_from_pcm(std::string_view name, std::span<const float> samples) override;
  Status add_voice_from_embedding(std::string_view name, std::span<const float> values,
                                  uint64_t rows, uint64_t columns,
                                  std::optional<std::span<const float>> null_values) override;
  Status add_voice_from_latents(std::string_view name, std::span<const float> values,
                                uint64_t channels, uint64_t frames) override;
  Status set_conditions(ConditionValues conditions) override;

  Result<Samples> say(std::string_view text) const override;
  Result<Samples> say_with(std::string_view text,
                                      const SpeechOptions& options) const override;
  Result<SpeechStream> stream(std::string_view text) const override;
  Result<std::unique_ptr<SessionApi>> session_default(const SpeechOptions& options) const override;
  Result<std::unique_ptr<SessionApi>> session(const SpeechOptions& options,
                                              uint64_t max_seq_len) const override;
  Result<SpeechStream> stream_with(std::string_view text,
                                   const SpeechOptions& options) const override;
  Result<SpeechStream> stream_with_rng(std::string_view text, const SpeechOptions& options,
                                       std::unique_ptr<Rng> rng) const override;
  Quant quant() const override { return quant_; }

  // ---- the synthesizer's own operations ----

  // A registered voice as the registry holds it.
  struct VoiceRef {
    const std::string* name;
    const Voice* voice;
  };
  // The voice `name` names (the empty name included), or with no name the
  // default_voice(); nothing when there is no name and no default voice.
  // UnknownVoice (the name, the registered names) when it is not registered.
  Result<std::optional<VoiceRef>> voice_for(std::optional<std::string_view> name) const;

  // Drops the cached states of `name`, guided and not, under the cache lock.
  void forget_primed(std::string_view name) const;

  // A fresh state of `seq_budget` positions primed with no voice (the
  // speaker sink alone when the model has one), without a condition.
  Result<TTSState> unprompted_state(uint64_t seq_budget) const;

  // A session for resolved `settings` with `seq_budget` positions: the voice
  // primed (from the cache or afresh, then cached), copied into buffers of
  // the budget. VoicePromptTooLong when the prompt's positions (the sink's
  // included) are not below the budget; UnknownVoice; Unsupported for
  // guidance on a voice without a null-branch prompt when one is needed.
  Result<std::unique_ptr<SessionOf>> session_at(const Defaults& settings,
                                                uint64_t seq_budget) const;

  // The voice registered under `name`, or null.
  const Voice* find_voice(std::string_view name) const;
  const std::optional<tensor::Tensor>& global_condition() const { return global_condition_; }
  const Defaults& defaults() const { return defaults_; }

  // The cached keys, least recently used first.
  std::vector<std::pair<std::string, bool>> TEST_cached_keys() const;

 private:
  bool has_baked_in_voices() const;
  // The baked-in refusal, when it applies.
  Status refuse_baked_in() const;
  // Forgets the cached states of `name`, then stores `voice` under it.
  void store_voice(std::string_view name, Voice voice);
  // Positions the text sink takes before every chunk's text (0 or 1).
  uint64_t text_sink_positions() const;
  // Prompt positions of an embedding: its dimension 1, plus the sink.
  Result<uint64_t> prompt_positions(const tensor::Tensor& embedding) const;
  Result<Primed> prime(const Voice& voice, bool guided, uint64_t positions) const;
  Result<std::unique_ptr<SessionOf>> open(TTSState state, std::optional<TTSState> null_state,
                                          const Defaults& settings, uint64_t seq_budget) const;

  // Fixed after construction.
  std::shared_ptr<const TTSModel> model_;
  std::shared_ptr<const GenerationModel> generation_model_;
  std::optional<CodecEnc> speaker_encoder_;
  TTSConfig config_;
  Defaults defaults_;
  Conditioners conditioners_;
  std::shared_ptr<GraphPool> graph_pool_;
  preprocess::Normalize normalize_;
  bool single_thread_ = false;
  Quant quant_ = Quant::kF32;

  // Changed only with exclusive use of the synthesizer.
  std::map<std::string, Voice, std::less<>> voices_;
  std::optional<tensor::Tensor> global_condition_;

  // The primed-state cache, guarded by recent_mu_.
  mutable std::mutex recent_mu_;
  mutable Recent<Primed> recent_;
};

}  // namespace vask::synth

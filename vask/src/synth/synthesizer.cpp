/*
 * Opens speech sessions and streams for a loaded model, using a registry of voices and a cache of
 * primed states. A request has its options resolved against the defaults, then a position budget
 * is worked out from the voice prompt plus either the planned text or a reserve, and session_at
 * turns both into a session. A cached primed state is copied into larger buffers for the session
 * that uses it. The cache sits behind recent_mu_, but the registry is read without a lock, so
 * voices must not change while a call runs.
 */
#include "vask/src/synth/synthesizer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "tensor/pool.h"
#include "vask/src/synth/timings.h"

namespace vask::synth {
namespace {

// Pins the sum at 2^64 - 1. Unsigned addition wraps, and a wrapped sum is smaller than `a`: 2^64 -
// 1 plus 1 gives 0, so the maximum is returned instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// Caps before narrowing, since a plain cast keeps the low 32 bits: 2^32 + 5 would come out as 5
// instead of 4294967295.
uint32_t clamp_rate(uint64_t rate) {
  return static_cast<uint32_t>(std::min<uint64_t>(rate, std::numeric_limits<uint32_t>::max()));
}

Error converted(tensor::Error e) { return Error::from_tensor_error(std::move(e)); }

}  // namespace

// ------------------------------------------------------------ budgets

uint64_t budget_base(std::optional<uint64_t> prompt_positions) {
  return prompt_positions ? std::max(kPromptFloor, *prompt_positions) : kPromptFloor;
}

uint64_t chunk_term(std::span<const Chunk> chunks, uint64_t text_sink) {
  uint64_t term = 0;
  for (const Chunk& c : chunks) {
    // Chunks are compared, not added up: 12 tokens with 75 frames make 87, 40 tokens with 192
    // frames make 232, and the term for both is 232.
    term = std::max(term, saturating_add(saturating_add(text_sink, c.tokens.size()), c.max_frames));
  }
  return term;
}

uint64_t reserve_term(uint64_t max_tokens, double frame_rate, uint64_t text_sink) {
  // The cap comes before the frame allowance is computed, so 500 tokens reserve exactly what 200
  // do.
  const uint64_t m = std::min(max_tokens, kMaxChunkTokens);
  return saturating_add(saturating_add(text_sink, m), plan::frame_allowance(m, frame_rate));
}

// ------------------------------------------------------------ states

Result<TTSState> grow(const TTSState& state, uint64_t seq_budget) {
  ASSIGN_OR_RETURN(StreamingTransformerState grown,
                   state.transformer_state.with_seq_budget(seq_budget));
  return TTSState{std::move(grown), state.condition};
}

uint64_t filled_positions(const TTSState& state) {
  // Layer states of another kind are skipped. The first StreamingMHAState answers for the whole
  // state, so this relies on all such layers having advanced by the same number of positions.
  for (const LayerAttentionState& layer : state.transformer_state.layers()) {
    if (const auto* flow = std::get_if<StreamingMHAState>(&layer)) return flow->pos();
  }
  return 0;
}

// ------------------------------------------------------------ record and queries

SynthOf::SynthOf(SynthParts parts)
    : model_(std::move(parts.model)),
      generation_model_(GenerationModel::of(model_)),
      speaker_encoder_(std::move(parts.speaker_encoder)),
      config_(std::move(parts.config)),
      defaults_(std::move(parts.defaults)),
      conditioners_(std::move(parts.conditioners)),
      graph_pool_(std::move(parts.graph_pool)),
      normalize_(parts.normalize),
      single_thread_(parts.single_thread),
      quant_(parts.quant) {
  assert(model_ && graph_pool_);
}

uint32_t SynthOf::sample_rate() const { return generation_model_->sample_rate(); }

std::string SynthOf::device_name() const { return "cpu"; }

std::vector<std::string> SynthOf::voices() const {
  std::vector<std::string> names;
  names.reserve(voices_.size());
  for (const auto& [name, voice] : voices_) names.push_back(name);
  return names;
}

// Tries the configured name, which is returned even if no such voice is registered, then a voice
// called "default", then the first name in byte order. With "apple" and "Zed" registered that is
// "Zed", since upper case sorts first.
std::optional<std::string> SynthOf::default_voice() const {
  if (defaults_.voice) return defaults_.voice;
  if (voices_.contains(std::string_view("default"))) return std::string("default");
  if (!voices_.empty()) return voices_.begin()->first;
  return std::nullopt;
}

bool SynthOf::has_baked_in_voices() const {
  return std::any_of(config_.voices.begin(), config_.voices.end(),
                     [](const VoiceConfig& v) { return !v.conditions.empty(); });
}

bool SynthOf::supports_voice_cloning() const {
  return speaker_encoder_.has_value() && !has_baked_in_voices();
}

uint32_t SynthOf::voice_prompt_sample_rate() const {
  return clamp_rate(config_.speaker_codec ? config_.speaker_codec->codec.sample_rate
                                          : config_.codec.sample_rate);
}

const Voice* SynthOf::find_voice(std::string_view name) const {
  auto it = voices_.find(name);
  return it == voices_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, bool>> SynthOf::TEST_cached_keys() const {
  std::lock_guard lock(recent_mu_);
  return recent_.keys();
}

// ------------------------------------------------------------ lookup and priming

Result<std::optional<SynthOf::VoiceRef>> SynthOf::voice_for(
    std::optional<std::string_view> name) const {
  std::string selected;
  // A name that is present but empty is looked up as it stands; it does not select the default
  // voice.
  if (name) {
    selected = std::string(*name);
  } else {
    std::optional<std::string> fallback = default_voice();
    if (!fallback) return std::optional<VoiceRef>();
    selected = std::move(*fallback);
  }
  auto it = voices_.find(selected);
  if (it == voices_.end()) return base::unexpected(Error::unknown_voice(std::move(selected), voices()));
  return std::optional<VoiceRef>(VoiceRef{&it->first, &it->second});
}

// Takes recent_mu_ itself, and the mutex is not recursive, so a caller must not already hold it.
void SynthOf::forget_primed(std::string_view name) const {
  std::lock_guard lock(recent_mu_);
  recent_.forget(name);
}

Result<TTSState> SynthOf::unprompted_state(uint64_t seq_budget) const {
  ASSIGN_OR_RETURN(TTSState state, model_->init_flow_lm_state(1, seq_budget));
  RETURN_IF_ERROR(model_->prompt_no_voice(state));
  return state;
}

uint64_t SynthOf::text_sink_positions() const { return model_->text_sink() ? 1 : 0; }

// With a speaker sink, 600 embedding frames make 601 positions. Budgets, the length check in
// session_at and the size of primed states use this count and have to agree on it.
Result<uint64_t> SynthOf::prompt_positions(const tensor::Tensor& embedding) const {
  ASSIGN_OR_RETURN(int axis, embedding.axis(1));
  const auto frames = static_cast<uint64_t>(embedding.dim(axis));
  return saturating_add(frames, model_->speaker_sink() ? 1 : 0);
}

// Runs the voice prompt, and for guidance a null-branch prompt, through fresh states. The main
// state has exactly `positions` positions and so no room after the prompt; session_at must grow a
// copy before a session can generate.
Result<Primed> SynthOf::prime(const Voice& voice, bool guided, uint64_t positions) const {
  const std::optional<tensor::Tensor>& chosen = voice.condition ? voice.condition : global_condition_;
  ASSIGN_OR_RETURN(TTSState state, model_->init_flow_lm_state(1, positions));
  state.condition = chosen;
  RETURN_IF_ERROR(model_->prompt_audio(state, voice.embedding));
  Primed primed{std::move(state), std::nullopt};
  if (!guided) return primed;

  const bool empty_null_audio = config_.cfg_null_audio_empty;
  // A null prompt may differ in length from the voice prompt, so it is measured on its own. For
  // the empty prompt the voice's length stays as the size, though at most the speaker sink is
  // filled.
  uint64_t null_positions = positions;
  if (!empty_null_audio && voice.null_embedding) {
    ASSIGN_OR_RETURN(null_positions, prompt_positions(*voice.null_embedding));
  }
  ASSIGN_OR_RETURN(TTSState null_state, model_->init_flow_lm_state(1, null_positions));
  null_state.condition = chosen;
  if (empty_null_audio) {
    RETURN_IF_ERROR(model_->prompt_no_voice(null_state));
  } else if (!voice.null_embedding) {
    // The advice to register from PCM is given only when the config lists no voices. Returning
    // here means nothing gets cached, so a later unguided request for this voice still works.
    return base::unexpected(Error::unsupported(
        config_.voices.empty()
            ? "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), "
              "which needs the voice's source audio. Register the voice with add_voice_from_pcm "
              "instead of a precomputed embedding, or disable CFG."
            : "this checkpoint has baked-in voices, which do not support CFG: disable it "
              "(cfg_coef of 1.0 or unset)"));
  } else {
    RETURN_IF_ERROR(model_->prompt_audio(null_state, *voice.null_embedding));
  }
  primed.null_state = std::move(null_state);
  return primed;
}

// ------------------------------------------------------------ session opening

Result<std::unique_ptr<SessionOf>> SynthOf::open(TTSState state,
                                                 std::optional<TTSState> null_state,
                                                 const Defaults& settings,
                                                 uint64_t seq_budget) const {
  SessionRecord r;
  r.model = generation_model_;
  // Must be read before the next line moves the layers out of `state`.
  r.start = filled_positions(state);
  r.state = std::move(state);
  if (settings.cfg_coef) {
    assert(null_state);
    r.cfg = Guidance{*settings.cfg_coef, std::move(*null_state)};
  }
  r.modules = settings.modules;
  r.normalize = normalize_;
  r.busy = std::make_shared<std::atomic<bool>>(false);
  r.graph_pool = graph_pool_;
  r.frame_rate = config_.codec.frame_rate;
  r.seed = settings.seed;
  r.max_tokens = settings.max_tokens;
  r.seq_budget = seq_budget;
  r.temperature = settings.temperature;
  r.single_thread = single_thread_;
  return std::make_unique<SessionOf>(std::move(r));
}

// Looks up the voice, checks its length, consults the cache, primes on a miss, then copies. In
// this order a request refused for its name or length costs no model run and leaves the cache
// alone.
Result<std::unique_ptr<SessionOf>> SynthOf::session_at(const Defaults& settings,
                                                       uint64_t seq_budget) const {
  // Priming a voice and copying its state compute on the calling thread.
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  ASSIGN_OR_RETURN(std::optional<VoiceRef> found, voice_for(settings.voice));
  const bool guided = settings.cfg_coef.has_value();

  // Without a voice there is no name to key an entry by, so the cache is bypassed and states are
  // built at full size.
  if (!found) {
    ASSIGN_OR_RETURN(TTSState state, unprompted_state(seq_budget));
    state.condition = global_condition_;
    std::optional<TTSState> null_state;
    if (guided) {
      ASSIGN_OR_RETURN(null_state, unprompted_state(seq_budget));
      null_state->condition = global_condition_;
    }
    return open(std::move(state), std::move(null_state), settings, seq_budget);
  }

  const Voice& voice = *found->voice;
  ASSIGN_OR_RETURN(const uint64_t positions, prompt_positions(voice.embedding));
  // Equality is refused too, because a session needs a position after the prompt: 10 positions
  // fail with a budget of 10 and pass with 11.
  if (positions >= seq_budget) {
    return base::unexpected(Error::voice_prompt_too_long(positions, seq_budget));
  }

  std::optional<Primed> primed;
  {
    // The lock covers the lookup and later the insert but not prime(), so a model run does not
    // hold up other sessions. Two threads missing on the same key may both prime it, and each
    // continues with its own result.
    std::lock_guard lock(recent_mu_);
    primed = recent_.get(*found->name, guided);
  }
  if (!primed) {
    timings::Scope timed(timings::Span::kPrime, static_cast<int64_t>(positions));
    ASSIGN_OR_RETURN(Primed fresh, prime(voice, guided, positions));
    primed = fresh;  // shares the buffers, which nothing writes once primed
    std::lock_guard lock(recent_mu_);
    recent_.insert(*found->name, guided, std::move(fresh));
  }

  // The session's own buffers: generations write after the prompt, so a
  // shared buffer would let two of them overwrite each other's history.
  std::optional<timings::Scope> copying(std::in_place, timings::Span::kSessionState);
  ASSIGN_OR_RETURN(TTSState state, grow(primed->state, seq_budget));
  std::optional<TTSState> null_state;
  if (guided) {
    // `guided` is part of the cache key, and prime() sets null_state whenever it succeeds for a
    // guided request.
    if (!primed->null_state) {
      return base::unexpected(Error::tensor_library(
          tensor::Error::msg("internal: a primed entry keyed with guidance has no null branch")));
    }
    // The length check above saw only the voice prompt; a null prompt beyond the budget is refused
    // by grow().
    ASSIGN_OR_RETURN(null_state, grow(*primed->null_state, seq_budget));
  }
  copying.reset();
  return open(std::move(state), std::move(null_state), settings, seq_budget);
}

// ------------------------------------------------------------ synthesis

Result<Samples> SynthOf::say(std::string_view text) const {
  return say_with(text, SpeechOptions());
}

Result<Samples> SynthOf::say_with(std::string_view text, const SpeechOptions& options) const {
  Samples samples;
  ASSIGN_OR_RETURN(SpeechStream stream, stream_with(text, options));
  while (std::optional<AudioItem> item = stream.next()) {
    // A failed item discards the samples gathered so far, so callers get the whole utterance or an
    // error.
    if (!item->ok()) return base::unexpected(std::move(*item).error());
    samples.append(item->value());
  }
  return samples;
}

Result<SpeechStream> SynthOf::stream(std::string_view text) const {
  return stream_with(text, SpeechOptions());
}

Result<SpeechStream> SynthOf::stream_with(std::string_view text,
                                          const SpeechOptions& options) const {
  // Resolved here just for the seed and temperature; stream_with_rng resolves the options again.
  // Building the sampler first means that a temperature it rejects is reported before an empty
  // text or an unknown voice.
  ASSIGN_OR_RETURN(const Defaults resolved, resolve(defaults_, options));
  tensor::Result<NormalRng> rng = NormalRng::create(resolved.seed, resolved.temperature);
  if (!rng.ok()) return base::unexpected(converted(std::move(rng).error()));
  return stream_with_rng(text, options, std::make_unique<NormalRng>(std::move(rng).value()));
}

Result<SpeechStream> SynthOf::stream_with_rng(std::string_view text,
                                              const SpeechOptions& options,
                                              std::unique_ptr<Rng> rng) const {
  assert(rng);
  // Planning the text, opening the session and starting its workers (which
  // wait for seats of their own) compute on the calling thread.
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  ASSIGN_OR_RETURN(const Defaults resolved, resolve(defaults_, options));
  const Tokenizer* tokenizer = model_->tokenizer();
  if (!tokenizer) {
    return base::unexpected(Error::unsupported(
        "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or use "
        "the lower-level TTSModel API with pre-tokenized input"));
  }
  const double frame_rate = config_.codec.frame_rate;
  ASSIGN_OR_RETURN(std::vector<Chunk> chunks,
                   plan::chunks(*tokenizer, text, normalize_, frame_rate, resolved.max_tokens));
  // max_tokens may exceed kMaxChunkTokens, so the plan goes through a second pass with that cap.
  // The budget below must be computed from this result, not from the first plan.
  ASSIGN_OR_RETURN(chunks,
                   plan::fit_or_error(std::move(chunks), kMaxChunkTokens, *tokenizer, frame_rate));
  ASSIGN_OR_RETURN(const std::optional<VoiceRef> found, voice_for(resolved.voice));
  std::optional<uint64_t> positions;
  if (found) {
    ASSIGN_OR_RETURN(positions, prompt_positions(found->voice->embedding));
  }
  const uint64_t budget =
      saturating_add(budget_base(positions), chunk_term(chunks, text_sink_positions()));
  ASSIGN_OR_RETURN(std::unique_ptr<SessionOf> session, session_at(resolved, budget));
  // std::thread reports a failed start by throwing std::system_error, which becomes an Error here
  // so that callers see a Result.
  try {
    return session->stream_chunks(std::move(chunks), std::move(rng));
  } catch (const std::system_error& e) {
    return base::unexpected(Error::tensor_library(
        tensor::Error::msg(std::string("cannot start a generation worker: ") + e.what())));
  }
}

// No text is known yet, so the budget reserves room for one chunk of max_tokens, capped at 200.
// For a 600-frame prompt without sinks, 50 tokens and 12.5 frames per second, that is 600 + 284 =
// 884.
Result<std::unique_ptr<SessionApi>> SynthOf::session_default(const SpeechOptions& options) const {
  ASSIGN_OR_RETURN(const Defaults resolved, resolve(defaults_, options));
  ASSIGN_OR_RETURN(const std::optional<VoiceRef> found, voice_for(resolved.voice));
  std::optional<uint64_t> positions;
  if (found) {
    ASSIGN_OR_RETURN(positions, prompt_positions(found->voice->embedding));
  }
  const uint64_t budget =
      saturating_add(budget_base(positions), reserve_term(resolved.max_tokens,
                                                          config_.codec.frame_rate,
                                                          text_sink_positions()));
  ASSIGN_OR_RETURN(std::unique_ptr<SessionOf> session, session_at(resolved, budget));
  return std::unique_ptr<SessionApi>(std::move(session));
}

// max_seq_len is used as it stands, without the floor of 512; session_at still refuses it when the
// voice prompt leaves no position free.
Result<std::unique_ptr<SessionApi>> SynthOf::session(const SpeechOptions& options,
                                                     uint64_t max_seq_len) const {
  ASSIGN_OR_RETURN(const Defaults resolved, resolve(defaults_, options));
  ASSIGN_OR_RETURN(std::unique_ptr<SessionOf> session, session_at(resolved, max_seq_len));
  return std::unique_ptr<SessionApi>(std::move(session));
}

}  // namespace vask::synth

// The engine's synthesizer interface, the request options and the
// synthesizer's defaults.
//
//   Synth synth = ...;                                   // from the engine builder
//   SpeechOptions options;
//   options.voice = "Arvelle";
//   ASSIGN_OR_RETURN(Samples pcm, synth->say_with("Hello there.", options));
//   // mono 32-bit float samples at synth->sample_rate() Hz
//
// A synthesizer owns the loaded model, the registered voices, the default
// request settings and a cache of voice-primed model states. Every synthesis
// call resolves its options over the defaults, plans the text into chunks,
// opens a session primed with the voice and drains or returns its stream.
//
// Thread rule: the queries and the synthesis operations (const members) may
// run on several threads at once. The registration operations and
// set_conditions change the synthesizer: the caller must make sure that no
// other operation runs on the same synthesizer meanwhile. Sessions and
// streams never refer back to the synthesizer; they stay valid after it is
// destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vask/src/comp.h"
#include "vask/src/conditioners.h"
#include "vask/src/error.h"
#include "vask/src/preprocess/normalize.h"
#include "vask/src/synth/samples.h"
#include "vask/src/synth/synth.h"

namespace vask {
class Rng;
struct TTSConfig;
}  // namespace vask

namespace vask::synth {

// The linear-layer weight kind of the flow language model. The values are
// fixed and never renumbered.
enum class Quant : uint8_t {
  kF32 = 0,
  kQ8_0 = 1,
  kQ8_1 = 2,
  kQ8K = 3,
  kQ6K = 4,
  kQ5_0 = 5,
  kQ5_1 = 6,
  kQ5K = 7,
  kQ4_0 = 8,
  kQ4_1 = 9,
  kQ4K = 10,
};

// Per-request settings; an absent field takes the synthesizer's default.
// The default-constructed record (all absent) is what say() and stream() use.
struct SpeechOptions {
  std::optional<uint64_t> seed;        // seed of the generation's normal sampler
  std::optional<uint64_t> max_tokens;  // token limit of one planned chunk (capped at 200)
  std::optional<std::string> voice;    // registered voice name, compared byte by byte
  // Post-processing chain in order; an empty list means none.
  std::optional<std::vector<comp::ModuleConfig>> modules;
  std::optional<float> temperature;    // the sampler's standard deviation is its square root
  std::optional<float> cfg_coef;       // classifier-free guidance; 1.0 means none
};

// The synthesizer's default settings and, as resolve()'s result, the
// settings of one request. The member defaults are the engine builder's.
struct Defaults {
  std::vector<comp::ModuleConfig> modules;  // post-processing chain; empty: none
  // Voice name; absent: the synthesizer's default-voice rule decides.
  std::optional<std::string> voice;
  // Guidance coefficient. In a resolved record present exactly when guidance
  // is on, and then never 1.0.
  std::optional<float> cfg_coef;
  uint64_t seed = 4242424242424242;  // sampler seed
  uint64_t max_tokens = 50;          // token limit per planned chunk
  float temperature = 0.3f;          // resolved: never below 0 and never NaN
};

// Merges `options` over `defaults`: every present option wins; the
// coefficient is kept only when one of the two gives it and the chosen value
// is not exactly 1.0 (NaN stays). Fails, before anything else, with
// InvalidInput "temperature must be >= 0, got {t}" when the chosen
// temperature is below 0 or NaN ({t} the shortest decimal that reads back as
// the float, without exponent: -0.5, -1, NaN, -inf). -0.0 and +inf pass.
Result<Defaults> resolve(const Defaults& defaults, const SpeechOptions& options);

// The engine's synthesizer interface; one implementation per weight kind
// (synth_of.h), all behaving alike.
class SynthApi {
 public:
  virtual ~SynthApi() = default;

  // ---- queries: never fail, take no lock, any time ----

  // The model's output sample rate, in Hz.
  virtual uint32_t sample_rate() const = 0;
  // The configuration read from "config.json"; valid as long as the synthesizer.
  virtual const TTSConfig& config() const = 0;
  virtual preprocess::Normalize normalization() const = 0;
  // The compute device's name: "cpu".
  virtual std::string device_name() const = 0;
  // The registered voice names in ascending byte order.
  virtual std::vector<std::string> voices() const = 0;
  // The configuration's language codes, in file order.
  virtual const std::vector<std::string>& languages() const = 0;
  // The defaults' voice when set (registered or not); else "default" when
  // registered; else the smallest registered name; else nothing.
  virtual std::optional<std::string> default_voice() const = 0;
  // True when the checkpoint has a speaker encoder and no baked-in voices
  // (no entry of the configuration's voices with conditions).
  virtual bool supports_voice_cloning() const = 0;
  // The rate add_voice_from_pcm expects, in Hz: the speaker codec's sample
  // rate when the configuration has one, else the codec's.
  virtual uint32_t voice_prompt_sample_rate() const = 0;

  // ---- voice registration (exclusive use of the synthesizer) ----
  // Each registers under `name` exactly as given (any bytes, the empty name
  // included), replacing a voice of that name and dropping its cached primed
  // states. Each first refuses, on a checkpoint with baked-in voices, with
  // Unsupported "this checkpoint has baked-in voices and supports no other
  // voice". A failed call changes nothing.

  // A voice embedding file (safetensors): the loader's errors, unchanged.
  virtual Status add_voice_file(std::string_view name, const std::filesystem::path& path) = 0;
  // Every row of a voice catalog file, in file order, through
  // add_voice_file. A catalog that cannot be read registers nothing; the
  // first failing row ends the call and the rows before it stay registered.
  Status add_voice_catalog(const std::filesystem::path& path);
  // A voice cloned from mono samples at voice_prompt_sample_rate(): at least
  // audio_prompt_min_duration seconds (InvalidInput "voice prompt is too
  // short: ..."), cut to audio_prompt_max_duration seconds, every kept
  // sample finite (InvalidInput), loudness-normalised and encoded by the
  // speaker encoder (Unsupported "this checkpoint has no speaker encoder, so
  // it cannot clone voices" without one). With cfg_null_audio_empty false
  // the encoded silence of the same length becomes the null-branch prompt.
  // `samples` is not changed.
  virtual Status add_voice_from_pcm(std::string_view name, std::span<const float> samples) = 0;
  // A voice from its embedding, rows x columns values row-major, stored as
  // (1, rows, columns); optionally a null-branch embedding of the same size.
  // InvalidInput "embedding has {n} values, expected {rows} x {columns}" or
  // "null embedding has {n} values, expected {rows} x {columns}".
  virtual Status add_voice_from_embedding(std::string_view name, std::span<const float> values,
                                          uint64_t rows, uint64_t columns,
                                          std::optional<std::span<const float>> null_values) = 0;
  // A voice from speaker latents, channels x frames values channel-major,
  // projected by the checkpoint's speaker projection to (1, frames, width).
  // InvalidInput "latents have {n} values, expected {channels} x {frames}";
  // InvalidData when there is no projection or its input width differs.
  virtual Status add_voice_from_latents(std::string_view name, std::span<const float> values,
                                        uint64_t channels, uint64_t frames) = 0;
  // Sets all named conditions anew: the global condition (the map completed
  // with the first configured voice's conditions) and each configured
  // voice's own condition (the voice's conditions over the map), then
  // empties the primed-state cache. Conditioner failures are TensorLibrary;
  // a failed call changes nothing.
  virtual Status set_conditions(ConditionValues conditions) = 0;

  // ---- synthesis (shared use) ----

  // say_with with empty options.
  virtual Result<Samples> say(std::string_view text) const = 0;
  // All samples of `text`, the stream's pieces joined as they come into one
  // block that the C interface can hand out. Fails with the first error of
  // stream_with or of the stream; returns after the generation has ended.
  virtual Result<Samples> say_with(std::string_view text,
                                              const SpeechOptions& options) const = 0;
  // stream_with with empty options.
  virtual Result<SpeechStream> stream(std::string_view text) const = 0;
  // A session primed with the options' voice, its budget fitting one chunk
  // of min(max_tokens, 200) tokens behind the voice prompt.
  virtual Result<std::unique_ptr<SessionApi>> session_default(const SpeechOptions& options) const = 0;
  // A session with exactly `max_seq_len` positions. VoicePromptTooLong when
  // the voice prompt does not leave at least one of them free.
  virtual Result<std::unique_ptr<SessionApi>> session(const SpeechOptions& options,
                                                      uint64_t max_seq_len) const = 0;
  // Resolves the options, makes the normal sampler of the resolved seed and
  // temperature (TensorLibrary for +inf) and calls stream_with_rng.
  virtual Result<SpeechStream> stream_with(std::string_view text,
                                           const SpeechOptions& options) const = 0;
  // The generation of `text` with `rng` (taken over; REQUIRES: not null),
  // running on two worker threads. Errors, first failing check first:
  // resolve; Unsupported without a tokenizer; InvalidInput for an empty text
  // or a chunk that cannot be split to 200 tokens; UnknownVoice;
  // VoicePromptTooLong / KvBudgetExceeded; errors of starting the generation.
  virtual Result<SpeechStream> stream_with_rng(std::string_view text, const SpeechOptions& options,
                                               std::unique_ptr<Rng> rng) const = 0;
  // The weight kind this synthesizer was built with.
  virtual Quant quant() const = 0;
};

// The owned synthesizer object the engine builder returns.
using Synth = std::unique_ptr<SynthApi>;

}  // namespace vask::synth

// Voice registration and named conditions of the synthesizer.

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tensor/pool.h"
#include "vask/src/loader.h"
#include "vask/src/num.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/utils.h"

namespace vask::synth {
namespace {

constexpr std::string_view kBakedIn = "this checkpoint has baked-in voices and supports no other voice";

// rows x columns, or nothing when the product does not fit 64 bits.
std::optional<uint64_t> product(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  // Without the overflow check 2^32 x 2^32 would wrap to 0 and match an empty span in the callers'
  // size tests.
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

std::string count_mismatch(std::string_view what, size_t n, uint64_t a, uint64_t b) {
  return std::string(what) + " " + std::to_string(n) + " values, expected " + std::to_string(a) +
         " x " + std::to_string(b);
}

// The (1, a, b) tensor of `values` (a * b of them).
tensor::Result<tensor::Tensor> tensor_of(std::span<const float> values, uint64_t a, uint64_t b) {
  const std::optional<int64_t> sa = to_signed(a), sb = to_signed(b);
  // Names the dimension that does not fit in a signed 64-bit value, or a when neither does.
  if (!sa || !sb) return tensor::fail("a voice dimension of " + std::to_string(sa ? b : a) + " is too large");
  return tensor::Tensor::from_data(tensor::Shape{1, *sa, *sb}, values);
}

// Samples in `seconds` at `rate`: the float product rounded half away from
// zero, saturated to the unsigned range.
uint64_t sample_count(float seconds, uint32_t rate) {
  const float product = seconds * static_cast<float>(rate);
  // For example 0.5 s at a rate of 24001 gives 12000.5, which becomes 12001 samples.
  return saturating_cast<uint64_t>(round_half_away(product));
}

std::string two_decimals(float v) {
  // Room for any float: the largest has 39 digits before the point, and sign, point, two decimals
  // and terminator bring it to 44.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

}  // namespace

Status SynthApi::add_voice_catalog(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(const std::vector<loader::CatalogEntry> rows, loader::read_voice_catalog(path));
  // Stops at the first row that fails; voices from earlier rows stay registered. The catalog is
  // read whole beforehand, so an unreadable one adds none.
  for (const loader::CatalogEntry& row : rows) RETURN_IF_ERROR(add_voice_file(row.name, row.path));
  return {};
}

// The add_voice methods of SynthOf call this before any other work; store_voice and insert_voice
// do not, so they also work for a checkpoint with baked-in voices.
Status SynthOf::refuse_baked_in() const {
  if (has_baked_in_voices()) return base::unexpected(Error::unsupported(kBakedIn));
  return {};
}

void SynthOf::store_voice(std::string_view name, Voice voice) {
  // What was primed for this name came from the voice about to be replaced, so it is forgotten
  // first. A name already registered is overwritten, not refused.
  forget_primed(name);
  voices_.insert_or_assign(std::string(name), std::move(voice));
}

void SynthOf::insert_voice(std::string name, Voice voice) { store_voice(name, std::move(voice)); }

Status SynthOf::add_voice_file(std::string_view name, const std::filesystem::path& path) {
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  RETURN_IF_ERROR(refuse_baked_in());
  const std::optional<tensor::Linear>& proj = model_->speaker_proj();
  ASSIGN_OR_RETURN(tensor::Tensor embedding,
                   loader::load_voice_emb(path, config_.embeddings_ext, proj ? &*proj : nullptr));
  store_voice(name, Voice{std::move(embedding), std::nullopt, std::nullopt});
  return {};
}

Status SynthOf::add_voice_from_embedding(std::string_view name, std::span<const float> values,
                                         uint64_t rows, uint64_t columns,
                                         std::optional<std::span<const float>> null_values) {
  RETURN_IF_ERROR(refuse_baked_in());
  const std::optional<uint64_t> n = product(rows, columns);
  // Covers both an overflowing product and a wrong count: 2 rows of 3 columns need exactly 6
  // values.
  if (!n || *n != values.size()) {
    return base::unexpected(
        Error::invalid_input(count_mismatch("embedding has", values.size(), rows, columns)));
  }
  ASSIGN_OR_RETURN(tensor::Tensor embedding, tensor_of(values, rows, columns));
  std::optional<tensor::Tensor> null_embedding;
  if (null_values) {
    // The null embedding takes the same rows and columns as the embedding, so its count has to be
    // equal too.
    if (null_values->size() != values.size()) {
      return base::unexpected(Error::invalid_input(
          count_mismatch("null embedding has", null_values->size(), rows, columns)));
    }
    ASSIGN_OR_RETURN(null_embedding, tensor_of(*null_values, rows, columns));
  }
  // Reached only once both tensors exist, so a bad null embedding leaves a voice already stored
  // under this name as it was.
  store_voice(name, Voice{std::move(embedding), std::move(null_embedding), std::nullopt});
  return {};
}

// Takes values laid out channels first, as a (1, channels, frames) tensor, and turns them into an
// embedding through the model's speaker projection when it has one. Like a voice file, such a
// voice gets no null embedding.
Status SynthOf::add_voice_from_latents(std::string_view name, std::span<const float> values,
                                       uint64_t channels, uint64_t frames) {
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  RETURN_IF_ERROR(refuse_baked_in());
  const std::optional<uint64_t> n = product(channels, frames);
  if (!n || *n != values.size()) {
    return base::unexpected(
        Error::invalid_input(count_mismatch("latents have", values.size(), channels, frames)));
  }
  ASSIGN_OR_RETURN(const tensor::Tensor latents, tensor_of(values, channels, frames));
  const std::optional<tensor::Linear>& proj = model_->speaker_proj();
  ASSIGN_OR_RETURN(tensor::Tensor embedding,
                   loader::project_latents(latents, "the voice latents", proj ? &*proj : nullptr));
  store_voice(name, Voice{std::move(embedding), std::nullopt, std::nullopt});
  return {};
}

Status SynthOf::add_voice_from_pcm(std::string_view name, std::span<const float> samples) {
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  RETURN_IF_ERROR(refuse_baked_in());
  if (!speaker_encoder_) {
    return base::unexpected(
        Error::unsupported("this checkpoint has no speaker encoder, so it cannot clone voices"));
  }
  const uint32_t rate = voice_prompt_sample_rate();
  const uint64_t min_count = sample_count(config_.audio_prompt_min_duration, rate);
  // The minimum is tested against the full input, before the cut to the maximum below.
  if (samples.size() < min_count) {
    return base::unexpected(Error::invalid_input(
        "voice prompt is too short: got " + std::to_string(samples.size()) + " samples (" +
        two_decimals(static_cast<float>(samples.size()) / static_cast<float>(rate)) + "s at " +
        std::to_string(rate) + "Hz), need at least " + std::to_string(min_count) + " (" +
        two_decimals(config_.audio_prompt_min_duration) + "s)"));
  }
  const uint64_t max_count = sample_count(config_.audio_prompt_max_duration, rate);
  // A long prompt is cut, not refused: with a maximum of 240000 samples, 300000 given ones keep
  // their first 240000. The result never exceeds samples.size(), so the cast to size_t loses
  // nothing even if max_count is saturated.
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(max_count, samples.size()));
  std::vector<float> prompt(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(kept));
  // Only the kept samples are checked, so a NaN past the cut does no harm. As the prompt is a
  // prefix of the input, the index in the message is also the caller's index.
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (!std::isfinite(prompt[i])) {
      return base::unexpected(Error::invalid_input(
          "voice prompt sample " + std::to_string(i) + " is not a finite number"));
    }
  }
  // Comes after the cut and the finite check, so the loudness is that of the kept samples alone
  // and no NaN or infinity enters it.
  RETURN_IF_ERROR(utils::normalize_loudness(prompt, rate));

  const tensor::Shape shape{1, 1, static_cast<int64_t>(kept)};
  ASSIGN_OR_RETURN(const tensor::Tensor pcm, tensor::Tensor::from_data(shape, prompt));
  prompt = {};
  ASSIGN_OR_RETURN(tensor::Tensor embedding, speaker_encoder_->encode_audio(pcm));
  std::optional<tensor::Tensor> null_embedding;
  // Unless the config wants an empty null audio, the null embedding is the encoding of silence
  // exactly as long as the kept prompt, at the cost of a second encoder run.
  if (!config_.cfg_null_audio_empty) {
    ASSIGN_OR_RETURN(const tensor::Tensor silence, tensor::Tensor::zeros(shape));
    ASSIGN_OR_RETURN(null_embedding, speaker_encoder_->encode_audio(silence));
  }
  store_voice(name, Voice{std::move(embedding), std::move(null_embedding), std::nullopt});
  return {};
}

// Computes one global sum and one sum per configured voice, then stores them all. Each call starts
// again from the given conditions and the config, so values from an earlier call do not carry
// over. A sum that fails returns with the old conditions still in place.
Status SynthOf::set_conditions(ConditionValues conditions) {
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  // Everything is computed before anything changes.
  ConditionValues global = conditions;
  if (!config_.voices.empty()) {
    // emplace keeps keys already present, so the caller's values win and the first configured
    // voice only fills gaps. Given a=1 and a voice with a=2, b=3, the global set is a=1, b=3.
    for (const auto& [key, value] : config_.voices.front().conditions) global.emplace(key, value);
  }
  tensor::Result<std::optional<tensor::Tensor>> global_sum = conditioners_.sum(global);
  if (!global_sum.ok()) return base::unexpected(Error::from_tensor_error(std::move(global_sum).error()));
  // The name pointers refer into config_.voices, which must not change until the loop below has
  // used them.
  std::vector<std::pair<const std::string*, std::optional<tensor::Tensor>>> per_voice;
  per_voice.reserve(config_.voices.size());
  for (const VoiceConfig& entry : config_.voices) {
    ConditionValues merged = conditions;
    // The opposite precedence to the global set: the voice's own values win, so the same example
    // gives a=2, b=3.
    for (const auto& [key, value] : entry.conditions) merged.insert_or_assign(key, value);
    tensor::Result<std::optional<tensor::Tensor>> sum = conditioners_.sum(merged);
    if (!sum.ok()) return base::unexpected(Error::from_tensor_error(std::move(sum).error()));
    per_voice.emplace_back(&entry.name, std::move(sum).value());
  }

  for (auto& [name, sum] : per_voice) {
    auto it = voices_.find(*name);
    // Configured voices that are not registered are skipped, and registered voices absent from the
    // config keep their condition. An empty sum clears the previous one.
    if (it != voices_.end()) it->second.condition = std::move(sum);
  }
  global_condition_ = std::move(global_sum).value();
  std::lock_guard lock(recent_mu_);
  // Cached entries were made under the old conditions, so all go, whichever voice they belong to.
  recent_.clear();
  return {};
}

}  // namespace vask::synth

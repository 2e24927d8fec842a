// Synthetic model directories: a complete model in the engine's file formats
// with seeded random weights, for tests and benchmarks. The trained weights
// are never needed to exercise the engine.
//
//   model_maker::Options options;                  // tiny, seed 1
//   RETURN_IF_ERROR(model_maker::write_model(dir, options));
//   // dir/config.json, dir/model.q8.gguf, dir/tokenizer.json,
//   // dir/voices/<six voice files>
//
// The weights make no speech, but they are scaled so that every activation
// stays finite over long generations, and end of speech is built in: the
// end-of-speech logit crosses the configured threshold after about
// kFramesPerToken frames per text token of the chunk being spoken, so a
// chunk ends well before its frame allowance. The same options always give
// the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelvane_ausp/bundled_voices.h"
#include "tensor/error.h"

namespace vask::model_maker {

enum class Size {
  kTiny,       // a few hundred thousand weights; loads in milliseconds
  kReference,  // about a hundred million weights, the trained model's shape
};

struct Options {
  Size size = Size::kTiny;
  uint64_t seed = 1;
  // Learned prefixes for both prompt slots, each with its dropped variant,
  // and cfg_null_audio_empty; without them the text conditioner has a
  // learnt padding instead.
  bool prefix_sinks = false;
};

// Frames of speech the model generates per text token before it signals
// end of speech (approximately; see the header comment).
inline constexpr double kFramesPerToken = 3.5;

// The six voices and their files in "voices", in registration order.
using VoiceFile = kelvane_ausp::BundledVoice;
inline constexpr const auto& kVoiceFiles = kelvane_ausp::kBundledVoices;

// "tiny" or "reference".
std::optional<Size> parse_size(std::string_view name);

// Writes "config.json", "model.q8.gguf", "tokenizer.json" and the voice
// files into `dir`, creating it and "voices" when missing and replacing
// files of those names. The weights file holds every tensor the engine
// fetches when it loads the model (the flow transformer's matrices as
// q8_0, everything else as f32), under the names of the trained
// checkpoint (before the loader's renaming), plus the codec encoder and the
// speaker projection for voice cloning. Fails with the error of the
// first file that cannot be written, annotated with its path.
tensor::Status write_model(const std::filesystem::path& dir, const Options& options);

// The "config.json" text of a model of these options.
std::string config_json(const Options& options);

// A model written into a new folder under the system's temporary folder,
// removed with everything in it when the object goes. For tests.
class TempModel {
 public:
  static tensor::Result<TempModel> create(const Options& options = {});
  TempModel(TempModel&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  TempModel& operator=(TempModel&&) = delete;
  ~TempModel();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit TempModel(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace vask::model_maker

// SynthBuilder: the one way to make a synthesizer. It gathers everything a
// synthesizer needs before any model file is touched, then build() loads it.
//
//   ASSIGN_OR_RETURN(TTSConfig config, checkpoint::read_config(dir / "config.json"));
//   SynthBuilder builder(std::move(config), dir / "model.q8.gguf", preprocess::Lang::kEn);
//   builder.tokenizer_file(dir / "tokenizer.json").voice("Arvelle");
//   builder.add_voice("Arvelle", dir / "voices" / "arvelle.safetensors");
//   builder.quant = Quant::kQ8_0;
//   ASSIGN_OR_RETURN(Synth synth, std::move(builder).build());
//
// A builder is a plain value owned by one thread; build() consumes it and
// runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "vask/src/comp.h"
#include "vask/src/conditioners.h"
#include "vask/src/error.h"
#include "vask/src/preprocess/lang.h"
#include "vask/src/preprocess/normalize.h"
#include "vask/src/synth/api.h"
#include "vask/src/tokenizer.h"
#include "vask/src/tts_model.h"

namespace vask::synth {

// The compute device. This build runs on the CPU only.
enum class DeviceKind : uint8_t {
  kAuto = 0,  // the CPU
  kCpu = 1,
  kCuda = 2,
  kVulkan = 3,
  kMetal = 4,
};

// "Auto", "Cpu", "Cuda", "Vulkan", "Metal": how messages print a device.
std::string_view device_kind_name(DeviceKind device);

// The kind's name in messages: "f32", "q8_0", "q8_1", "q8k", "q6k", "q5_0",
// "q5_1", "q5k", "q4_0", "q4_1", "q4k".
std::string_view quant_name(Quant quant);
// The linear-layer weight type of the kind.
tensor::DType quant_dtype(Quant quant);

// Whether `quant` runs on `device` (already resolved from kAuto) in this
// build. Unsupported "quantization ({quant}) runs on the CPU, and q8_0 on
// CUDA too, but the selected device is {device}" for a pair no build runs
// (CUDA takes f32 and q8_0, Vulkan and Metal only f32); Unsupported "device
// '{cuda|vulkan|metal}' is not available in this build; available devices:
// cpu" for any device but the CPU.
Status check_device(Quant quant, DeviceKind device);

// The conditions a model loads with: `conditions`, completed with the first
// configured voice's conditions where a name is missing.
ConditionValues model_load_conditions(const ConditionValues& conditions, const TTSConfig& config);

class SynthBuilder {
 public:
  // A builder for the weights file `checkpoint`, normalising text as `lang`,
  // with every other setting at its default (the public fields below).
  SynthBuilder(TTSConfig config, std::filesystem::path checkpoint, preprocess::Lang lang);

  SynthBuilder(SynthBuilder&&) = default;
  SynthBuilder& operator=(SynthBuilder&&) = default;

  // ---- setters; each replaces an earlier value and returns the builder ----

  // The tokenizer file to open at build time when no tokenizer object is set.
  SynthBuilder& tokenizer_file(std::filesystem::path path);
  // A tokenizer object; wins over tokenizer_file.
  SynthBuilder& tokenizer(std::unique_ptr<Tokenizer> tokenizer);
  // The default voice of every request. Not checked until build().
  SynthBuilder& voice(std::string name);
  // Queues a voice file, registered at build time in queue order (a later
  // entry of the same name wins). The file is not opened here.
  SynthBuilder& add_voice(std::string name, std::filesystem::path path);

  // ---- what the setters stored ----
  const TTSConfig& config() const { return config_; }
  const std::filesystem::path& checkpoint() const { return checkpoint_; }
  const std::optional<std::filesystem::path>& tokenizer_path() const { return tokenizer_file_; }
  bool has_tokenizer() const { return tokenizer_ != nullptr; }
  const std::optional<std::string>& default_voice() const { return voice_; }
  const std::vector<std::pair<std::string, std::filesystem::path>>& added_voices() const {
    return added_voices_;
  }

  // The tokenizer object, moved out; else the tokenizer file opened (its
  // failure converted); else Unsupported "no tokenizer available: no
  // `tokenizer.json` was found beside the checkpoint, and none was passed to
  // SynthBuilder::tokenizer or SynthBuilder::tokenizer_file.".
  Result<std::unique_ptr<Tokenizer>> take_tokenizer();

  // Builds the synthesizer, consuming the builder; on failure nothing of it
  // remains. Checks the device (check_device, kAuto meaning the CPU), then
  // build_cpu(). A normalisation language the configuration's languages do
  // not list only prints a warning.
  Result<Synth> build() &&;

  // The CPU build, in this order, stopping at the first failure:
  //   NotFound "weights file not found: {checkpoint}" unless it is a regular
  //   file; take_tokenizer(); the weights; the TTS model with quant's linear
  //   layers and the conditions (those of the first configured voice filling
  //   in names the builder's conditions lack); eos_threshold and codec_q8
  //   applied; the speaker encoder when the weights carry one; the
  //   configured voices; the conditioners; every tensor read (the loader's
  //   unused-tensor check); the configured voices entered; set_conditions
  //   with the builder's conditions; the queued voice files; UnknownVoice
  //   when the default voice ends up unregistered.
  Result<Synth> build_cpu() &&;

  // ---- settings without setters ----

  std::vector<comp::ModuleConfig> modules;  // default post-processing chain; empty: none
  ConditionValues conditions;               // named conditions (condition name -> value)
  uint64_t seed = 4242424242424242;         // default sampler seed
  uint64_t max_tokens = 50;                 // default token limit of one text chunk
  float temperature = 0.3f;                 // default sampling temperature
  std::optional<float> cfg_coef;            // default guidance coefficient; none: no guidance
  std::optional<float> eos_threshold;       // replaces the configuration's end-of-speech threshold
  preprocess::Normalize normalize;          // rewrite flags (default 0x7F) and the language
  bool codec_q8 = false;                    // run the codec decoder on int8 layers
  DeviceKind device = DeviceKind::kAuto;    // compute device
  Quant quant = Quant::kF32;                // linear-layer kind of the flow language model

 private:
  TTSConfig config_;
  std::filesystem::path checkpoint_;
  std::optional<std::filesystem::path> tokenizer_file_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::optional<std::string> voice_;
  std::vector<std::pair<std::string, std::filesystem::path>> added_voices_;
};

}  // namespace vask::synth

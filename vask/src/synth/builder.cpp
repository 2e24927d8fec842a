/*
 * Turns collected settings into a ready synthesizer. The setters only store values; build() warns
 * about the language, settles the device, has check_device refuse what cannot run, takes a pool
 * seat and hands over to build_cpu(). That function opens the weights once, lets the model, the
 * speaker encoder, the configured voices and the conditioners read from the same root, then checks
 * that no tensor was left unread. Only after that does it assemble the parts and register voices
 * and conditions, so a failed step returns an error and no half-built synthesizer.
 */
#include "vask/src/synth/builder.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "tensor/pool.h"
#include "vask/src/loader.h"
#include "vask/src/synth/step_graph.h"
#include "vask/src/synth/synthesizer.h"
#include "vask/src/synth/timings.h"
#include "vask/src/tok.h"

namespace vask::synth {
namespace {

namespace fs = std::filesystem;

// The accelerator devices a build may carry, in this order, and whether this
// one does.
struct DeviceRow {
  DeviceKind device;
  std::string_view name;
  bool compiled_in;
};
constexpr DeviceRow kDeviceTable[] = {
    {DeviceKind::kCuda, "cuda", false},
    {DeviceKind::kVulkan, "vulkan", false},
    {DeviceKind::kMetal, "metal", false},
};

// The CPU closes the list, so no comma is left dangling: with no row compiled in the result is
// "cpu", with CUDA alone it would be "cuda, cpu".
std::string available_devices() {
  std::string list;
  for (const DeviceRow& row : kDeviceTable) {
    if (!row.compiled_in) continue;
    list += row.name;
    list += ", ";
  }
  return list + "cpu";
}

}  // namespace

std::string_view device_kind_name(DeviceKind device) {
  switch (device) {
    case DeviceKind::kAuto: return "Auto";
    case DeviceKind::kCpu: return "Cpu";
    case DeviceKind::kCuda: return "Cuda";
    case DeviceKind::kVulkan: return "Vulkan";
    case DeviceKind::kMetal: return "Metal";
  }
  return "Unknown";
}

std::string_view quant_name(Quant quant) {
  switch (quant) {
    case Quant::kF32: return "f32";
    case Quant::kQ8_0: return "q8_0";
    case Quant::kQ8_1: return "q8_1";
    case Quant::kQ8K: return "q8k";
    case Quant::kQ6K: return "q6k";
    case Quant::kQ5_0: return "q5_0";
    case Quant::kQ5_1: return "q5_1";
    case Quant::kQ5K: return "q5k";
    case Quant::kQ4_0: return "q4_0";
    case Quant::kQ4_1: return "q4_1";
    case Quant::kQ4K: return "q4k";
  }
  return "unknown";
}

tensor::DType quant_dtype(Quant quant) {
  using tensor::DType;
  switch (quant) {
    case Quant::kF32: return DType::kF32;
    case Quant::kQ8_0: return DType::kQ8_0;
    case Quant::kQ8_1: return DType::kQ8_1;
    case Quant::kQ8K: return DType::kQ8_K;
    case Quant::kQ6K: return DType::kQ6_K;
    case Quant::kQ5_0: return DType::kQ5_0;
    case Quant::kQ5_1: return DType::kQ5_1;
    case Quant::kQ5K: return DType::kQ5_K;
    case Quant::kQ4_0: return DType::kQ4_0;
    case Quant::kQ4_1: return DType::kQ4_1;
    case Quant::kQ4K: return DType::kQ4_K;
  }
  return DType::kF32;
}

Status check_device(Quant quant, DeviceKind device) {
  // The pair of quant and device is judged before the build table. On CUDA, q8_1 therefore gets
  // the quantization message, while q8_0 passes here and is refused below because its row is not
  // compiled in.
  bool runs = true;
  switch (device) {
    case DeviceKind::kAuto:
    case DeviceKind::kCpu: break;
    case DeviceKind::kCuda: runs = quant == Quant::kF32 || quant == Quant::kQ8_0; break;
    case DeviceKind::kVulkan:
    case DeviceKind::kMetal: runs = quant == Quant::kF32; break;
  }
  if (!runs) {
    return base::unexpected(Error::unsupported("quantization (" + std::string(quant_name(quant)) +
                                               ") runs on the CPU, and q8_0 on CUDA too, but the selected device is " +
                                               std::string(device_kind_name(device))));
  }
  // kCpu and kAuto have no row, so they fall through to success.
  for (const DeviceRow& row : kDeviceTable) {
    if (row.device == device && !row.compiled_in) {
      return base::unexpected(Error::unsupported("device '" + std::string(row.name) +
                                                 "' is not available in this build; available devices: " +
                                                 available_devices()));
    }
  }
  return {};
}

ConditionValues model_load_conditions(const ConditionValues& conditions, const TTSConfig& config) {
  ConditionValues merged = conditions;
  if (!config.voices.empty()) {
    // try_emplace leaves an existing name alone, so the caller's value wins: {a: y} with a first
    // voice of {a: x, b: z} gives {a: y, b: z}. Later voices are not looked at.
    for (const auto& [name, value] : config.voices.front().conditions) merged.try_emplace(name, value);
  }
  return merged;
}

// ------------------------------------------------------------ builder

SynthBuilder::SynthBuilder(TTSConfig config, fs::path checkpoint, preprocess::Lang lang)
    : config_(std::move(config)), checkpoint_(std::move(checkpoint)) {
  normalize.lang = lang;
}

// The setters return an lvalue reference, while build() accepts only an rvalue, so a chain that
// ends in a setter still needs std::move before build().
SynthBuilder& SynthBuilder::tokenizer_file(fs::path path) {
  tokenizer_file_ = std::move(path);
  return *this;
}

SynthBuilder& SynthBuilder::tokenizer(std::unique_ptr<Tokenizer> tokenizer) {
  tokenizer_ = std::move(tokenizer);
  return *this;
}

SynthBuilder& SynthBuilder::voice(std::string name) {
  voice_ = std::move(name);
  return *this;
}

SynthBuilder& SynthBuilder::add_voice(std::string name, fs::path path) {
  added_voices_.emplace_back(std::move(name), std::move(path));
  return *this;
}

Result<std::unique_ptr<Tokenizer>> SynthBuilder::take_tokenizer() {
  // Moving the object out leaves tokenizer_ null, so a second call goes on to the file, or to the
  // error when no path was set.
  if (tokenizer_) return std::move(tokenizer_);
  if (!tokenizer_file_) {
    return base::unexpected(Error::unsupported(
        "no tokenizer available: no `tokenizer.json` was found beside the checkpoint, and none was "
        "passed to SynthBuilder::tokenizer or SynthBuilder::tokenizer_file."));
  }
  tensor::Result<Tok> tok = Tok::open(tokenizer_file_->string());
  if (!tok.ok()) return base::unexpected(Error::from_tensor_error(std::move(tok).error()));
  return std::unique_ptr<Tokenizer>(std::make_unique<Tok>(std::move(*tok)));
}

Result<Synth> SynthBuilder::build() && {
  if (std::optional<std::string> warning = normalize.language_warning(config_.languages)) {
    std::fprintf(stderr, "WARN vask::synth: %s\n", warning->c_str());
  }
  if (device == DeviceKind::kAuto) device = DeviceKind::kCpu;
  RETURN_IF_ERROR(check_device(quant, device));
  // Loading computes for the whole build, so it holds a seat throughout.
  tensor::Pool::SeatUnlessHeld seat(tensor::Pool::global());
  return std::move(*this).build_cpu();
}

Result<Synth> SynthBuilder::build_cpu() && {
  std::error_code ec;
  // The error_code overload reports a file system failure as false instead of throwing, so a path
  // that cannot be examined also ends in NotFound.
  if (!fs::is_regular_file(checkpoint_, ec)) {
    return base::unexpected(Error::not_found("weights file not found: " + checkpoint_.string()));
  }
  using timings::Span;
  TTSConfig config = config_;
  // One scope is live at a time: emplace destroys the running one before it starts the next, so
  // the phases do not overlap. An early return ends the current one through the destructor.
  std::optional<timings::Scope> phase(std::in_place, Span::kTokenizer);
  ASSIGN_OR_RETURN(std::unique_ptr<Tokenizer> tokenizer, take_tokenizer());
  phase.emplace(Span::kOpenWeights);
  ASSIGN_OR_RETURN(tensor::WeightPath root, loader::load_weights(checkpoint_));

  phase.emplace(Span::kLoadModel);
  // The model gets the merged conditions, whereas set_conditions below receives the builder's own.
  tensor::Result<TTSModel> loaded = TTSModel::load(root, std::shared_ptr<const Tokenizer>(std::move(tokenizer)),
                                                   config, model_load_conditions(conditions, config),
                                                   quant_dtype(quant));
  if (!loaded.ok()) return base::unexpected(Error::from_tensor_error(std::move(loaded).error()));
  auto model = std::make_shared<TTSModel>(std::move(*loaded));
  if (eos_threshold) model->set_eos_threshold(*eos_threshold);
  if (codec_q8) {
    if (tensor::Status s = model->quantize_codec_q8(); !s.ok()) {
      return base::unexpected(Error::from_tensor_error(std::move(s).error()));
    }
  }

  phase.emplace(Span::kSpeakerEncoder);
  std::optional<CodecEnc> speaker_encoder;
  // Weights without an encoder are accepted and leave the optional empty; an encoder that is
  // present but fails to load ends the build.
  if (CodecEnc::present(root, config)) {
    tensor::Result<CodecEnc> enc = CodecEnc::load(root, config);
    if (!enc.ok()) return base::unexpected(Error::from_tensor_error(std::move(enc).error()));
    speaker_encoder.emplace(std::move(*enc));
  }

  phase.emplace(Span::kConditions);
  // Points into the object that the shared_ptr owns, so the model has to be in its final place
  // first. Null when the model has no projection.
  const tensor::Linear* speaker_proj = model->speaker_proj() ? &*model->speaker_proj() : nullptr;
  ASSIGN_OR_RETURN(auto baked_in, loader::load_config_voices(root, config, speaker_proj));

  tensor::Result<Conditioners> conditioners =
      Conditioners::load(root.pp("flow_lm").pp("condition_provider").pp("conditioners"),
                         config.condition_provider, config.flow_lm.d_model);
  if (!conditioners.ok()) return base::unexpected(Error::from_tensor_error(std::move(conditioners).error()));

  phase.emplace(Span::kCheckUnused);
  // Has to follow the last reader of root. Run before the conditioners load, for example, it would
  // count their tensors as unused.
  RETURN_IF_ERROR(loader::check_unused_tensors(root));
  phase.reset();

  SynthParts parts;
  parts.model = std::move(model);
  parts.speaker_encoder = std::move(speaker_encoder);
  parts.config = std::move(config);
  parts.defaults.modules = modules;
  parts.defaults.voice = voice_;
  parts.defaults.cfg_coef = cfg_coef;
  parts.defaults.seed = seed;
  parts.defaults.max_tokens = max_tokens;
  parts.defaults.temperature = temperature;
  parts.conditioners = std::move(*conditioners);
  parts.graph_pool = std::make_shared<GraphPool>();
  parts.normalize = normalize;
  parts.single_thread = false;
  parts.quant = quant;
  auto synth = std::make_unique<SynthOf>(std::move(parts));

  for (auto& [name, embedding] : baked_in) synth->insert_voice(name, Voice{std::move(embedding), {}, {}});
  phase.emplace(Span::kConditions);
  RETURN_IF_ERROR(synth->set_conditions(conditions));
  phase.emplace(Span::kVoiceFiles);
  // Queue order matters: with two entries of one name, the one added last has to be registered
  // last.
  for (const auto& [name, path] : added_voices_) RETURN_IF_ERROR(synth->add_voice_file(name, path));
  phase.reset();

  // Checked after configured voices and queued files are both in, so the default may come from
  // either. Without a default voice the check is skipped.
  if (voice_ && synth->find_voice(*voice_) == nullptr) {
    return base::unexpected(Error::unknown_voice(*voice_, synth->voices()));
  }
  return Synth(std::move(synth));
}

}  // namespace vask::synth

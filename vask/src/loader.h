// Model files: the weights file, voice embedding files, the voices baked into
// a checkpoint and the voice catalog file.
//
//   ASSIGN_OR_RETURN(tensor::WeightPath root, loader::load_weights(dir / "model.q8.gguf"));
//   ... every component fetches its tensors through root ...
//   ASSIGN_OR_RETURN(auto proj, loader::load_speaker_proj(root, config));
//   ASSIGN_OR_RETURN(auto voices, loader::load_config_voices(root, config, proj ? &*proj : nullptr));
//   RETURN_IF_ERROR(loader::check_unused_tensors(root));
//
// Messages name their source by a label: "voice file {path}", "the voice
// latents", "baked-in voice \"{name}\"". Malformed content is InvalidData,
// operating-system failures Io, and the tensor library's own failures are
// converted with Error::from_tensor_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/linear.h"
#include "tensor/tensor.h"
#include "tensor/weights.h"
#include "vask/src/error.h"
#include "vask/src/tts_model.h"

namespace vask::loader {

// ---- Weights ----

// The name a stored tensor is kept under, or nothing to leave it out. Names
// containing "flow.w_s_t", "quantizer.vq" or "quantizer.logvar_proj" are left
// out; the others get these replacements, in order, each of every
// non-overlapping occurrence:
//   "flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"
//       -> "flow_lm.speaker_proj_weight"
//   "flow_lm.condition_provider.conditioners.transcript_in_segment."
//       -> "flow_lm.conditioner."
//   "flow_lm.backbone." -> "flow_lm.transformer."
//   "flow_lm.flow." -> "flow_lm.flow_net."
//   "codec.model." -> "codec."
std::optional<std::string> remap_key(std::string_view name);

// True for a (renamed) tensor that the TTS model may leave unfetched: the
// speaker conditioner's learnt padding and everything under "codec.quantizer",
// "codec.encoder", "speaker_codec" or "codec.downsample.".
bool is_unused_by_tts_model(std::string_view name);

// Opens a checkpoint as a weight store with renamed tensor names and returns
// its root path. GGUF when the file name's extension is exactly "gguf",
// safetensors otherwise. Errors: Io when the file cannot be opened or read;
// TensorLibrary for a malformed file or two names that rename to one.
Result<tensor::WeightPath> load_weights(const std::filesystem::path& path);

// Succeeds when every tensor of the store was fetched or is excused by
// is_unused_by_tts_model; otherwise TensorLibrary "{n} unused tensors [...]".
// Probing a name (contains, shape) is not a fetch.
Status check_unused_tensors(const tensor::WeightPath& root);

// Loads the (out, in) weight `leaf` as a bias-free linear layer of weight
// kind `kind` (kF32 or a block format): a weight stored in a block format is
// used as stored; any other is fetched as floats and, for a block kind,
// quantised to it. Fails on a missing tensor or another shape.
tensor::Result<tensor::Linear> fetch_linear(const tensor::WeightPath& path, std::string_view leaf,
                                            tensor::DType kind, int64_t out, int64_t in);

// ---- Voice embedding files ----

inline constexpr std::string_view kSpeakerProjName = "flow_lm.speaker_proj_weight";

// Reads a voice file (safetensors) into a speaker embedding (B, T, D). Takes
// the tensor "emb", else the latents "speaker_wavs" (projected with
// `speaker_proj`, which may be null), else the file's only or smallest-named
// tensor. A rank-2 tensor gets a leading 1. With `accepted_ext`, the file's
// metadata "model_ext" (when it is a string) must be one of them.
Result<tensor::Tensor> load_voice_emb(const std::filesystem::path& path,
                                      const std::optional<std::vector<std::string>>& accepted_ext,
                                      const tensor::Linear* speaker_proj);

// Latents (B, C, T) -> embedding (B, T, D) through the speaker projection.
// InvalidData when there is no projection or C is not its input width.
Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view label,
                                       const tensor::Linear* speaker_proj);

// The checkpoint's speaker projection "flow_lm.speaker_proj_weight" of shape
// (flow_lm.d_model, C) as a bias-free float layer, or nothing when the store
// lacks it. C is inner_dim, else dimension, of speaker_codec.codec when
// present, else of codec.
Result<std::optional<tensor::Linear>> load_speaker_proj(const tensor::WeightPath& root, const TTSConfig& config);

// The JSON header of a safetensors file (N bytes after the 8-byte length N).
// InvalidData "{path} does not look like a safetensors file" when N is above
// 100 MiB; Io for read failures and files shorter than the header.
Result<std::string> read_safetensors_header(const std::filesystem::path& path);

// Accepts the header unless its "__metadata__" holds a string "model_ext"
// that is not one of `accepted` (exact comparison).
Status check_model_ext(std::string_view header, std::string_view label, std::span<const std::string> accepted);

// ---- Baked-in voices ----

// Loads every voice of config.voices, in order: its latents [C, T] or
// [1, C, T] under the voice's prefix, projected to (1, T, D). The first
// failing voice fails the call.
Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(const tensor::WeightPath& root,
                                                                               const TTSConfig& config,
                                                                               const tensor::Linear* speaker_proj);

// ---- Voice catalog ----

struct CatalogEntry {
  std::string name;
  std::filesystem::path path;  // the catalog's folder joined with the file name
};

// True when `name` is a relative path that stays inside the folder it is
// joined to: not empty, no ":", "\" or NUL, no leading "/", and no part
// (between slashes) that is empty, "." or "..". Purely textual.
bool is_path_inside(std::string_view name);

// Reads a voice catalog: JSON Lines of {"name": ..., "filename": ...} (or
// [name, filename]); blank lines skipped. Io when the file cannot be read as
// UTF-8; InvalidData "{path}:{line}: {reader error}" for a bad line and
// "{path}:{line}: voice '{name}' names the file '{file}', which is not a path
// inside the catalog" for a file name that is_path_inside refuses.
Result<std::vector<CatalogEntry>> read_voice_catalog(const std::filesystem::path& path);
// The same over the catalog's text.
Result<std::vector<CatalogEntry>> parse_voice_catalog(std::string_view text, const std::filesystem::path& path);

}  // namespace vask::loader

/*
 * Opens model checkpoints and voice files and turns them into weights and voice embeddings. Tensor
 * names pass through remap_key while a checkpoint is opened, so later lookups use the renamed
 * spelling. The speaker projection is loaded from that checkpoint and then passed to the two voice
 * loaders, which share project_latents to turn speaker latents into embeddings. Voice catalogs are
 * a separate path: a text of one JSON record per line becomes a list of names and file paths,
 * without opening those files. Failures come back as results whose messages name the file, voice
 * or line concerned where it is known.
 */
#include "vask/src/loader.h"

#include <limits>

#include "base/utf8.h"
#include "base/white_space.h"
#include "json/record.h"
#include "json/value.h"
#include "tensor/file.h"
#include "vask/src/checkpoint.h"

namespace vask::loader {

namespace {

// Matched anywhere in a name and before renaming, so entries use the spelling found in the
// checkpoint.
constexpr std::string_view kDropped[] = {"flow.w_s_t", "quantizer.vq", "quantizer.logvar_proj"};

// Applied in order, each rule to the result of the one before. The trailing dots matter:
// "flow_lm.flow." does not match a name that already reads "flow_lm.flow_net.".
constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
    {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", "flow_lm.speaker_proj_weight"},
    {"flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner."},
    {"flow_lm.backbone.", "flow_lm.transformer."},
    {"flow_lm.flow.", "flow_lm.flow_net."},
    {"codec.model.", "codec."},
};

constexpr std::string_view kLearntPadding = "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding";
// These are in the renamed spelling: "codec.model.encoder.x" has become "codec.encoder.x". An
// entry without a trailing dot also covers longer words, such as "codec.encoder_y", while
// "codec.downsample." covers only names below it.
constexpr std::string_view kExcusedPrefixes[] = {"codec.quantizer", "codec.encoder", "speaker_codec",
                                                 "codec.downsample."};

constexpr uint64_t kMaxVoiceHeaderBytes = 100ull * 1024 * 1024;

// A path as text for messages, with bytes that are not UTF-8 replaced by
// U+FFFD.
std::string display(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (base::utf8::is_valid(s)) return s;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Grows the slice from i up to four bytes, the longest UTF-8 sequence, until it is valid. The
    // bytes C3 A9 are accepted at length two; a lone FF never becomes valid, so it alone is
    // replaced and the scan resumes at the next byte.
    size_t j = i + 1;
    while (j <= s.size() && j - i <= 4 && !base::utf8::is_valid(std::string_view(s).substr(i, j - i))) ++j;
    if (j <= s.size() && j - i <= 4) {
      out.append(s, i, j - i);
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// "[a, b]" for a shape, as the tensor library writes it.
std::string shape_text(const tensor::Shape& shape) { return shape.to_string(); }

Error short_read() {
  return Error::io(tensor::IoError::with_message(tensor::IoKind::kUnexpectedEof, "failed to fill whole buffer"));
}

// Config sizes are unsigned but shapes are signed; refusing values above the int64_t maximum keeps
// a dimension from turning negative.
Result<int64_t> config_size(uint64_t v, std::string_view field) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::unexpected(
        Error::invalid_data("the config's " + std::string(field) + " " + std::to_string(v) + " is too large"));
  }
  return static_cast<int64_t>(v);
}

// The last member named `key` of an object (a later key replaces an earlier
// one), or nullptr.
const json::Value* find_last(const json::Value& object, std::string_view key) {
  // A value that is not an object is treated like a missing key, so callers need no check of their
  // own.
  if (!object.is_object()) return nullptr;
  const json::Value* found = nullptr;
  // No early exit, because a later duplicate must win.
  for (const json::Member& m : object.members()) {
    if (m.key.as_string() == key) found = &m.value;
  }
  return found;
}

}  // namespace

// ---- Weights ----

std::optional<std::string> remap_key(std::string_view name) {
  // One match is enough to drop the tensor, and no rename is tried on it.
  for (std::string_view d : kDropped) {
    if (name.find(d) != std::string_view::npos) return std::nullopt;
  }
  std::string out(name);
  for (const auto& [from, to] : kRenames) {
    if (out.find(from) == std::string::npos) continue;
    std::string next;
    size_t pos = 0;
    // Copies the text between matches and puts the new text in place of each match. Searching goes
    // on in the old string past the match, so a rule never rescans its own output. For example,
    // "codec.model.encoder.w" becomes "codec.encoder.w".
    for (size_t at; (at = out.find(from, pos)) != std::string::npos; pos = at + from.size()) {
      next.append(out, pos, at - pos);
      next.append(to);
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

bool is_unused_by_tts_model(std::string_view name) {
  // The padding tensor must match in full; the other entries are prefixes.
  if (name == kLearntPadding) return true;
  for (std::string_view p : kExcusedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

Result<tensor::WeightPath> load_weights(const std::filesystem::path& path) {
  const std::string file = path.filename().native();
  const size_t dot = file.rfind('.');
  // Only a lower-case "gguf" after the last dot selects GGUF. A file named just ".gguf" counts as
  // having no extension, and everything that is not GGUF is opened as safetensors.
  const bool gguf = dot != std::string::npos && dot != 0 && std::string_view(file).substr(dot + 1) == "gguf";
  const auto rename = [](const std::string& name) { return remap_key(name); };
  if (gguf) {
    // An unopenable file is reported with the system's error alone.
    ASSIGN_OR_RETURN(std::unique_ptr<tensor::ReadOnlyFile> file, tensor::ReadOnlyFile::open(path.native()));
    ASSIGN_OR_RETURN(auto store, tensor::WeightStore::open_gguf(std::move(file), path.native(), rename));
    return tensor::WeightPath(std::move(store));
  }
  ASSIGN_OR_RETURN(auto store, tensor::WeightStore::open_safetensors(path.native(), rename));
  return tensor::WeightPath(std::move(store));
}

Status check_unused_tensors(const tensor::WeightPath& root) {
  RETURN_IF_ERROR(root.store().check_all_used(is_unused_by_tts_model));
  return {};
}

tensor::Result<tensor::Linear> fetch_linear(const tensor::WeightPath& path, std::string_view leaf,
                                            tensor::DType kind, int64_t out, int64_t in) {
  const tensor::Shape shape{out, in};
  // Blocks already quantized in the file are used as stored, keeping their own type even if it
  // differs from the requested kind. This avoids a second lossy conversion. A request for kF32
  // skips this route.
  if (kind != tensor::DType::kF32) {
    ASSIGN_OR_RETURN(std::optional<tensor::RawTensor> raw, path.get_raw(leaf));
    if (raw) {
      const auto info = tensor::dtype_info(raw->type);
      // More than one element per block marks a block-quantized type. Plain types fall through and
      // are fetched as a tensor, then quantized to the requested kind.
      if (info && info->block_elems > 1) {
        // get_raw is not told the expected shape, unlike get below, so it has to be compared here
        // before the blocks are wrapped.
        if (!(raw->shape == shape)) {
          return tensor::fail("shape mismatch for tensor '" + path.full_name(leaf) + "': expected " +
                              shape.to_string() + ", found " + raw->shape.to_string());
        }
        return tensor::Linear::from_blocks(raw->type, out, in, std::move(raw->data), raw->nbytes);
      }
    }
  }
  ASSIGN_OR_RETURN(tensor::Tensor w, path.get(leaf, shape));
  if (kind == tensor::DType::kF32) return tensor::Linear::from_f32(w);
  return tensor::Linear::quantize(kind, w);
}

// ---- Voice embedding files ----

Result<tensor::Tensor> project_latents(const tensor::Tensor& latents, std::string_view label,
                                       const tensor::Linear* speaker_proj) {
  // Rank is checked first, since the transpose and the channel check below rely on three axes.
  if (latents.rank() != 3) {
    return base::unexpected(Error::from_tensor_error(tensor::Error::msg(
        "speaker latents must have three dimensions (B, C, T), got " + latents.shape_string())));
  }
  // Moves channels to the last axis, (B, C, T) to (B, T, C), because the projection works on that
  // axis.
  ASSIGN_OR_RETURN(tensor::Tensor swapped, latents.transpose(1, 2));
  ASSIGN_OR_RETURN(swapped, swapped.contiguous());
  if (speaker_proj == nullptr) {
    return base::unexpected(Error::invalid_data(
        std::string(label) + " holds `speaker_wavs` latents, but this checkpoint has no speaker projection (`" +
        std::string(kSpeakerProjName) +
        "`) to turn them into a voice embedding. A GGUF written by an older `quantize --no-codec-encoder` "
        "dropped it: regenerate the GGUF from the safetensors checkpoint, or use a precomputed `emb` voice."));
  }
  const int64_t c = swapped.dim(2);
  const int64_t k = speaker_proj->in_features();
  // Checked here so that the message can name the voice as well as both widths.
  if (c != k) {
    return base::unexpected(Error::invalid_data("`speaker_wavs` in " + std::string(label) + " has " +
                                                std::to_string(c) + " channels but the speaker projection takes " +
                                                std::to_string(k)));
  }
  // The result is (B, T, out_features), one embedding vector per time step.
  ASSIGN_OR_RETURN(tensor::Tensor emb, speaker_proj->forward(swapped));
  return emb;
}

Result<tensor::Tensor> load_voice_emb(const std::filesystem::path& path,
                                      const std::optional<std::vector<std::string>>& accepted_ext,
                                      const tensor::Linear* speaker_proj) {
  ASSIGN_OR_RETURN(auto store, tensor::WeightStore::open_safetensors(path.native()));
  const std::string label = "voice file " + display(path);
  const std::vector<std::string> names = store->names();
  if (names.empty()) return base::unexpected(Error::invalid_data("no tensors found in " + label));
  // "emb", else the latents, else the smallest name (names() is in byte order).
  std::string chosen = names.front();
  // Set only for "speaker_wavs". With "emb", or a fallback to the first name, the tensor is taken
  // as a finished embedding and no projection is needed. If a file holds both, "emb" wins.
  bool latents = false;
  if (store->contains("emb")) {
    chosen = "emb";
  } else if (store->contains("speaker_wavs")) {
    chosen = "speaker_wavs";
    latents = true;
  }
  const std::optional<tensor::Shape> shape = store->shape(chosen);
  if (!shape) {
    return base::unexpected(Error::from_tensor_error(
        tensor::Error::context("voice tensor not found", tensor::Error::msg("tensor '" + chosen + "' not found"))));
  }
  ASSIGN_OR_RETURN(tensor::Tensor t, store->get(chosen, *shape));
  // A missing batch axis is added in front: (40, 16) becomes (1, 40, 16). Three-dimensional
  // tensors keep whatever batch size they have.
  if (t.rank() == 2) {
    ASSIGN_OR_RETURN(t, t.unsqueeze(0));
  } else if (t.rank() != 3) {
    return base::unexpected(Error::invalid_data("voice tensor `" + chosen + "` in " + label + " has shape " +
                                                shape_text(*shape) + ", expected two or three dimensions"));
  }
  if (latents) {
    ASSIGN_OR_RETURN(t, project_latents(t, label, speaker_proj));
  }
  // Without a list the check is skipped. An empty list is different: it rejects every file that
  // carries a model_ext string. The header is read from the file again because the check needs its
  // raw JSON text.
  if (accepted_ext) {
    ASSIGN_OR_RETURN(std::string header, read_safetensors_header(path));
    RETURN_IF_ERROR(check_model_ext(header, label, *accepted_ext));
  }
  return t;
}

Result<std::optional<tensor::Linear>> load_speaker_proj(const tensor::WeightPath& root, const TTSConfig& config) {
  // Absence is not an error here. The empty result matters only once latents need projecting, and
  // project_latents then reports it.
  if (!root.contains(kSpeakerProjName)) return std::optional<tensor::Linear>();
  // The channel count comes from the separate speaker codec when the config has one, and from its
  // inner_dim in preference to dimension.
  const CodecConfig& codec = config.speaker_codec ? config.speaker_codec->codec : config.codec;
  ASSIGN_OR_RETURN(int64_t d, config_size(config.flow_lm.d_model, "flow_lm.d_model"));
  ASSIGN_OR_RETURN(int64_t c, config_size(codec.inner_dim.value_or(codec.dimension), "codec inner_dim"));
  // Shape is (outputs, inputs): c latent channels in, d_model values out.
  ASSIGN_OR_RETURN(tensor::Tensor w, root.get(kSpeakerProjName, tensor::Shape{d, c}));
  ASSIGN_OR_RETURN(tensor::Linear proj, tensor::Linear::from_f32(w));
  return std::optional<tensor::Linear>(std::move(proj));
}

Result<std::string> read_safetensors_header(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<tensor::ReadOnlyFile> file, tensor::ReadOnlyFile::open(path.native()));
  unsigned char len_bytes[8];
  // The size subtraction further down relies on this read failing for a file of under eight bytes.
  RETURN_IF_ERROR(file->read_at(0, len_bytes, sizeof len_bytes));
  uint64_t n = 0;
  // The length is little-endian. Starting from the highest byte gives the same result on any host:
  // bytes 02 01 followed by six zeros give 0x0102 = 258.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];
  // Eight bytes from some other kind of file often read as a huge length, so the limit applies
  // before the header is allocated.
  if (n > kMaxVoiceHeaderBytes) {
    return base::unexpected(Error::invalid_data(display(path) + " does not look like a safetensors file"));
  }
  // A file shorter than its header would end the read early; find that out
  // before allocating.
  if (file->size() - sizeof len_bytes < n) return base::unexpected(short_read());
  std::string header(static_cast<size_t>(n), '\0');
  RETURN_IF_ERROR(file->read_at(sizeof len_bytes, header.data(), header.size()));
  return header;
}

Status check_model_ext(std::string_view header, std::string_view label, std::span<const std::string> accepted) {
  auto doc = json::parse(header);
  if (!doc.ok()) {
    return base::unexpected(Error::invalid_data("cannot parse safetensors header of " + std::string(label) + ": " +
                                                doc.error().to_string()));
  }
  const json::Value* metadata = find_last(doc->root(), "__metadata__");
  const json::Value* ext = metadata ? find_last(*metadata, "model_ext") : nullptr;
  // Only a model_ext string can cause a rejection. Files with no metadata, no such key or a value
  // of another type are accepted.
  if (ext == nullptr || !ext->is_string()) return {};
  const std::string_view value = ext->as_string();
  for (const std::string& a : accepted) {
    if (a == value) return {};
  }
  return base::unexpected(Error::invalid_data("voice embedding model_ext '" + std::string(value) +
                                              "' is not one of config embeddings_ext " +
                                              json::quote_list(accepted)));
}

// ---- Baked-in voices ----

Result<std::vector<std::pair<std::string, tensor::Tensor>>> load_config_voices(const tensor::WeightPath& root,
                                                                               const TTSConfig& config,
                                                                               const tensor::Linear* speaker_proj) {
  std::vector<std::pair<std::string, tensor::Tensor>> voices;
  // Voices keep the order of the config, and the first bad one fails the whole call, so no partial
  // list is returned.
  for (const VoiceConfig& v : config.voices) {
    const std::string label = "baked-in voice " + json::quote(v.name);
    // The stored shape is looked up first and handed back to get, which needs one; the checks on
    // rank follow once the tensor is loaded.
    const std::optional<tensor::Shape> shape = root.shape(v.prefix);
    if (!shape) {
      return base::unexpected(
          Error::invalid_data(label + ": tensor `" + v.prefix + "` not found in the weights"));
    }
    ASSIGN_OR_RETURN(tensor::Tensor t, root.get(v.prefix, *shape));
    if (t.rank() == 2) {
      // Stricter than load_voice_emb: a three-dimensional tensor must have a batch size of 1.
      ASSIGN_OR_RETURN(t, t.unsqueeze(0));
    } else if (t.rank() != 3 || t.dim(0) != 1) {
      return base::unexpected(Error::invalid_data(label + ": tensor `" + v.prefix + "` has shape " +
                                                  shape_text(*shape) + ", expected [C, T] or [1, C, T]"));
    }
    // Baked-in voices are always latents, so a config that lists any voice needs the speaker
    // projection.
    ASSIGN_OR_RETURN(tensor::Tensor emb, project_latents(t, label, speaker_proj));
    voices.emplace_back(v.name, std::move(emb));
  }
  return voices;
}

// ---- Voice catalog ----

bool is_path_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The length 3 is spelled out because the set contains a NUL, which would otherwise end the
  // literal. Colon and backslash are refused since they form drive names and separators on
  // Windows.
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Each part between slashes is tested. "voices/a.wav" passes; "a/../b" fails on its second
    // part, and "a//b" and "a/" fail on an empty one.
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::vector<CatalogEntry>> parse_voice_catalog(std::string_view text, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string shown = display(path);
  std::vector<CatalogEntry> entries;
  uint64_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Computed before end is clamped, because it has to step over the newline only if there is
    // one. A final newline therefore adds no extra line.
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is removed only when a newline follows it, not at the end of an
    // unterminated last line.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;
    // Counted before blank lines are skipped, so numbers in messages match those in an editor.
    ++number;
    if (base::unicode::trim(line).empty()) continue;  // a blank line

    // Declared per line, so no value carries over; the field readers below fill them by reference.
    std::string name, filename;
    const json::Field fields[] = {
        {"name", json::Presence::kRequired, [&](json::Reader& r) { return json::read_into(r, name); }},
        {"filename", json::Presence::kRequired, [&](json::Reader& r) { return json::read_into(r, filename); }},
    };
    json::Reader r(line);
    json::Status s = json::read_record(r, {"struct Entry"}, fields);
    // Rejects further text after the record on the same line.
    if (s.ok()) s = r.end();
    const std::string where = shown + ":" + std::to_string(number) + ": ";
    if (!s.ok()) return base::unexpected(Error::invalid_data(where + s.error().to_string()));
    if (!is_path_inside(filename)) {
      return base::unexpected(Error::invalid_data(where + "voice '" + name + "' names the file '" + filename +
                                                  "', which is not a path inside the catalog"));
    }
    // File names are relative to the catalog: "a/b.wav" in "/v/list" gives "/v/a/b.wav". Absolute
    // names had to be refused above, since joining one would discard the folder.
    entries.push_back(CatalogEntry{std::move(name), folder / filename});
  }
  return entries;
}

Result<std::vector<CatalogEntry>> read_voice_catalog(const std::filesystem::path& path) {
  auto text = checkpoint::read_utf8_file(path);
  // Any failure to read the text, as opposed to parsing it, is reported as an I/O error.
  if (!text.ok()) return base::unexpected(Error::io(std::move(text).error()));
  return parse_voice_catalog(*text, path);
}

}  // namespace vask::loader

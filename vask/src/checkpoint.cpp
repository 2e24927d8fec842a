/*
 * Turns a JSON configuration file into a TTSConfig. read_config loads the text through
 * read_utf8_file and hands it to parse_config, which runs read_tts_config and then checks the
 * codec values. The reader functions pass one json::Reader down through the nested records, so
 * each must leave it just past the value it read. A record is described by a local table of fields
 * whose lambdas write straight into the output struct. The first error returns at once, and an
 * output struct may then be partly filled; parse_config hands its result out only on success.
 */
#include "vask/src/checkpoint.h"

#include <cmath>

#include "base/file.h"
#include "base/utf8.h"
#include "json/record.h"

namespace vask::checkpoint {

namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::Status;

// Integer fields are described as the machine-word unsigned type.
// The largest configuration or catalog file read (either is a few kB).
constexpr size_t kMaxTextFileBytes = size_t{16} << 20;

constexpr std::string_view kUsize = "usize";
// In this table and the two below it, a name's position becomes the enum value through read_enum,
// so the order must follow the enumerators. In kFlowTypeNames, `drifting` is index 1. Insert or
// reorder names only together with the enum.
constexpr std::string_view kGeluNames[] = {"tanh", "erf"};
constexpr std::string_view kTimeRmsNormNames[] = {"rms", "rms_var"};
constexpr std::string_view kFlowTypeNames[] = {"lsd", "drifting", "pointwise"};
// Not tied to an enum: read_conditioner_config tests the index itself, 0 for `lut` and otherwise
// `continuous`.
constexpr std::string_view kConditionerKinds[] = {"lut", "continuous"};

constexpr Presence kRequired = Presence::kRequired;
constexpr Presence kOptional = Presence::kOptional;
constexpr Presence kDefaulted = Presence::kDefaulted;

Status read_usize(Reader& r, uint64_t& out) { return json::read_into(r, out, kUsize); }

Status read_optional_usize(Reader& r, std::optional<uint64_t>& out) {
  return json::read_optional(r, out, read_usize);
}

template <class Enum, size_t N>
Status read_enum(Reader& r, Enum& out, const std::string_view (&names)[N]) {
  // The cast has no range check of its own; it relies on the enum having an enumerator for each
  // position in `names`.
  ASSIGN_OR_RETURN(size_t index, json::read_variant(r, names));
  out = static_cast<Enum>(index);
  return {};
}

Status read_optional_gelu(Reader& r, std::optional<Gelu>& out) {
  return json::read_optional(r, out, [](Reader& r, Gelu& g) { return read_enum(r, g, kGeluNames); });
}

Status read_strings(Reader& r, std::vector<std::string>& out) {
  // Clearing first makes the list replace what `out` held. If an element fails, the strings read
  // before it stay in `out`.
  out.clear();
  return json::read_list(r, [&](Reader& r) -> Status {
    ASSIGN_OR_RETURN(std::string s, json::read_string(r));
    out.push_back(std::move(s));
    return {};
  });
}

Status read_usizes(Reader& r, std::vector<uint64_t>& out) {
  out.clear();
  return json::read_list(r, [&](Reader& r) -> Status {
    ASSIGN_OR_RETURN(uint64_t v, json::read_u64(r, kUsize));
    out.push_back(v);
    return {};
  });
}

// Shows the pattern of the record readers: the lambdas capture `out` by reference, so the table
// must not outlive this call, and the text in braces names the expected record.
Status read_model_id(Reader& r, ModelId& out) {
  const Field fields[] = {
      {"sig", kRequired, [&](Reader& r) { return json::read_into(r, out.sig); }},
      {"epoch", kRequired, [&](Reader& r) { return read_usize(r, out.epoch); }},
  };
  return json::read_record(r, {"struct ModelId"}, fields);
}

Status read_prefix_sink_config(Reader& r, PrefixSinkConfig& out) {
  const Field fields[] = {
      {"dropped_token", kDefaulted, [&](Reader& r) { return json::read_into(r, out.dropped_token); }},
  };
  return json::read_record(r, {"struct PrefixSinkConfig"}, fields);
}

Status read_speaker_codec_config(Reader& r, SpeakerCodecConfig& out) {
  const Field fields[] = {
      {"prefix", kRequired, [&](Reader& r) { return json::read_into(r, out.prefix); }},
      {"codec", kRequired, [&](Reader& r) { return read_codec_config(r, out.codec); }},
  };
  return json::read_record(r, {"struct SpeakerCodecConfig"}, fields);
}

Status read_voice_config(Reader& r, VoiceConfig& out) {
  const Field fields[] = {
      {"name", kRequired, [&](Reader& r) { return json::read_into(r, out.name); }},
      {"conditions", kDefaulted,
       [&](Reader& r) {
         return json::read_map(r, [&](std::string key, Reader& r) -> Status {
           ASSIGN_OR_RETURN(out.conditions[std::move(key)], json::read_string(r));
           return {};
         });
       }},
      {"prefix", kRequired, [&](Reader& r) { return json::read_into(r, out.prefix); }},
  };
  return json::read_record(r, {"struct VoiceConfig"}, fields);
}

// The nested records of a conditioner row. A row is buffered before its
// fields are read, so an array that is too long is reported as a length
// error rather than as trailing characters.
constexpr json::RecordShape buffered(std::string_view expecting, size_t leading = 0) {
  // `leading` is the number of array elements that stand before the first listed field; it stays 0
  // for records without a tag.
  return json::RecordShape{expecting, leading, true};
}

Status read_lut_conditioner_config(Reader& r, LutConditionerConfig& out) {
  const Field fields[] = {
      {"n_bins", kRequired, [&](Reader& r) { return read_usize(r, out.n_bins); }},
      {"dim", kRequired, [&](Reader& r) { return read_usize(r, out.dim); }},
      {"tokenizer", kRequired, [&](Reader& r) { return json::read_into(r, out.tokenizer); }},
      {"possible_values", kDefaulted,
       [&](Reader& r) { return json::read_optional(r, out.possible_values, read_strings); }},
  };
  return json::read_record(r, buffered("struct LutConditionerConfig"), fields);
}

Status read_continuous_conditioner_config(Reader& r, ContinuousConditionerConfig& out) {
  const Field fields[] = {
      {"scale_factor", kRequired, [&](Reader& r) { return json::read_into(r, out.scale_factor); }},
      {"dim", kRequired, [&](Reader& r) { return read_usize(r, out.dim); }},
      {"max_period", kDefaulted, [&](Reader& r) { return json::read_into(r, out.max_period); }},
  };
  return json::read_record(r, buffered("struct ContinuousConditionerConfig"), fields);
}

// Reads the "type" of a conditioner row and checks the row's syntax; the
// reader ends after the row.
json::Result<size_t> read_conditioner_kind(Reader& r, int open) {
  r.begin_container();
  bool first = true;
  std::optional<size_t> kind;
  // In array form the tag has to be the first element: `["lut", "speaker", {...}]` gives kind 0.
  // The other elements are skipped here and read in the second pass.
  if (open == '[') {
    ASSIGN_OR_RETURN(bool more, r.next_element(first));
    if (!more) {
      RETURN_IF_ERROR(r.end_array());
      return base::unexpected(r.error("missing field `type`"));
    }
    ASSIGN_OR_RETURN(kind, json::read_identifier(r, kConditionerKinds));
    for (;;) {
      ASSIGN_OR_RETURN(more, r.next_element(first));
      if (!more) break;
      RETURN_IF_ERROR(r.skip_value());
    }
    RETURN_IF_ERROR(r.end_array());
    return *kind;
  }
  std::string scratch;
  std::string_view key;
  // In object form the tag may come after other keys, as in `{"name": "speaker", "type": "lut"}`,
  // so the loop runs through the whole object.
  for (;;) {
    ASSIGN_OR_RETURN(bool more, r.next_key(first, scratch, key));
    if (!more) break;
    const bool is_type = key == "type";
    // Tested before the value is parsed, so a second `type` is refused even if it repeats the same
    // kind. Other keys are not compared here.
    if (is_type && kind) {
      (void)r.peek();
      return base::unexpected(r.error("duplicate field `type`"));
    }
    RETURN_IF_ERROR(r.parse_colon());
    if (is_type) {
      ASSIGN_OR_RETURN(kind, json::read_identifier(r, kConditionerKinds));
    } else {
      RETURN_IF_ERROR(r.skip_value());
    }
  }
  RETURN_IF_ERROR(r.end_object());
  // Can be decided only after the closing brace, since the tag might have been the last key.
  if (!kind) return base::unexpected(r.error("missing field `type`"));
  return *kind;
}

}  // namespace

// The gelu, time_rms_norm and flow_type values are JSON names mapped through the tables above;
// z_dim, attn_dim and num_kv_heads go into std::optional, so that an absent value stays distinct
// from 0.
Status read_flow_lm_config(Reader& r, FlowLMConfig& out) {
  const Field fields[] = {
      {"d_model", kRequired, [&](Reader& r) { return read_usize(r, out.d_model); }},
      {"num_heads", kRequired, [&](Reader& r) { return read_usize(r, out.num_heads); }},
      {"num_layers", kRequired, [&](Reader& r) { return read_usize(r, out.num_layers); }},
      {"dim_feedforward", kRequired, [&](Reader& r) { return read_usize(r, out.dim_feedforward); }},
      {"max_period", kRequired, [&](Reader& r) { return json::read_into(r, out.max_period); }},
      {"n_bins", kRequired, [&](Reader& r) { return read_usize(r, out.n_bins); }},
      {"lut_dim", kRequired, [&](Reader& r) { return read_usize(r, out.lut_dim); }},
      {"flow_dim", kRequired, [&](Reader& r) { return read_usize(r, out.flow_dim); }},
      {"flow_depth", kRequired, [&](Reader& r) { return read_usize(r, out.flow_depth); }},
      {"ldim", kRequired, [&](Reader& r) { return read_usize(r, out.ldim); }},
      {"gelu", kDefaulted, [&](Reader& r) { return read_optional_gelu(r, out.gelu); }},
      {"time_rms_norm", kDefaulted,
       [&](Reader& r) { return read_enum(r, out.time_rms_norm, kTimeRmsNormNames); }},
      {"flow_type", kDefaulted, [&](Reader& r) { return read_enum(r, out.flow_type, kFlowTypeNames); }},
      {"z_dim", kDefaulted, [&](Reader& r) { return read_optional_usize(r, out.z_dim); }},
      {"attn_dim", kDefaulted, [&](Reader& r) { return read_optional_usize(r, out.attn_dim); }},
      {"num_kv_heads", kDefaulted, [&](Reader& r) { return read_optional_usize(r, out.num_kv_heads); }},
  };
  return json::read_record(r, {"struct FlowLMConfig"}, fields);
}

// Serves both `codec` and `speaker_codec.codec`. It settles only syntax and types; the limits on
// frame_rate and transformer_context are applied by check_codec once the whole document has been
// read.
Status read_codec_config(Reader& r, CodecConfig& out) {
  const Field fields[] = {
      {"channels", kRequired, [&](Reader& r) { return read_usize(r, out.channels); }},
      {"sample_rate", kRequired, [&](Reader& r) { return read_usize(r, out.sample_rate); }},
      {"frame_rate", kRequired, [&](Reader& r) { return json::read_into(r, out.frame_rate); }},
      {"dimension", kRequired, [&](Reader& r) { return read_usize(r, out.dimension); }},
      {"quantizer_dimension", kRequired, [&](Reader& r) { return read_usize(r, out.quantizer_dimension); }},
      {"quantizer_output_dimension", kRequired,
       [&](Reader& r) { return read_usize(r, out.quantizer_output_dimension); }},
      {"n_filters", kRequired, [&](Reader& r) { return read_usize(r, out.n_filters); }},
      {"n_residual_layers", kRequired, [&](Reader& r) { return read_usize(r, out.n_residual_layers); }},
      {"ratios", kRequired, [&](Reader& r) { return read_usizes(r, out.ratios); }},
      {"kernel_size", kRequired, [&](Reader& r) { return read_usize(r, out.kernel_size); }},
      {"last_kernel_size", kRequired, [&](Reader& r) { return read_usize(r, out.last_kernel_size); }},
      {"residual_kernel_size", kRequired, [&](Reader& r) { return read_usize(r, out.residual_kernel_size); }},
      {"dilation_base", kRequired, [&](Reader& r) { return read_usize(r, out.dilation_base); }},
      {"compress", kRequired, [&](Reader& r) { return read_usize(r, out.compress); }},
      {"transformer_d_model", kRequired, [&](Reader& r) { return read_usize(r, out.transformer_d_model); }},
      {"transformer_num_heads", kRequired, [&](Reader& r) { return read_usize(r, out.transformer_num_heads); }},
      {"transformer_num_layers", kRequired,
       [&](Reader& r) { return read_usize(r, out.transformer_num_layers); }},
      {"transformer_layer_scale", kRequired,
       [&](Reader& r) { return json::read_into(r, out.transformer_layer_scale); }},
      {"transformer_context", kRequired, [&](Reader& r) { return read_usize(r, out.transformer_context); }},
      {"transformer_max_period", kRequired,
       [&](Reader& r) { return json::read_into(r, out.transformer_max_period); }},
      {"transformer_dim_feedforward", kRequired,
       [&](Reader& r) { return read_usize(r, out.transformer_dim_feedforward); }},
      {"downsample_channel_wise", kDefaulted,
       [&](Reader& r) { return json::read_into(r, out.downsample_channel_wise); }},
      {"decoder_dimension", kDefaulted, [&](Reader& r) { return read_optional_usize(r, out.decoder_dimension); }},
      {"inner_dim", kDefaulted, [&](Reader& r) { return read_optional_usize(r, out.inner_dim); }},
      {"gelu", kDefaulted, [&](Reader& r) { return read_optional_gelu(r, out.gelu); }},
  };
  return json::read_record(r, {"struct CodecConfig"}, fields);
}

Status read_conditioner_config(Reader& r, ConditionerConfig& out) {
  const int open = r.peek();
  // -1 means the input has ended; testing it first keeps that case from being reported as a wrong
  // type.
  if (open == -1) return base::unexpected(r.peek_error("EOF while parsing a value"));
  if (open != '{' && open != '[') {
    return base::unexpected(r.invalid_type("internally tagged enum ConditionerConfig"));
  }
  // First pass: the tag, wherever it stands, and the row's syntax. Second
  // pass: the kind's fields (the tag is an unlisted key, or the skipped
  // first element).
  const size_t start = r.offset();
  // `start` was saved before this call because it consumes the whole row; the seek below goes back
  // for the second pass.
  ASSIGN_OR_RETURN(size_t kind, read_conditioner_kind(r, open));
  const size_t end = r.offset();
  r.seek(start);
  // An array row such as `["lut", "speaker", {...}]` has its tag at index 0, so one element is
  // passed over and `name` and `lut` match the next two by position. In an object the tag is found
  // by key, and nothing leads.
  const size_t leading = open == '[' ? 1 : 0;
  if (kind == 0) {
    // Filled as a local and moved into out.kind only after the record was read, so a failed row
    // leaves `out` unchanged.
    ConditionerConfig::Lut lut;
    const Field fields[] = {
        {"name", kRequired, [&](Reader& r) { return json::read_into(r, lut.name); }},
        {"lut", kRequired, [&](Reader& r) { return read_lut_conditioner_config(r, lut.lut); }},
    };
    RETURN_IF_ERROR(json::read_record(r, buffered("struct variant ConditionerConfig::Lut", leading), fields));
    out.kind = std::move(lut);
  } else {
    // Index 1 is the only value left, as kConditionerKinds has two names; a third kind would need
    // its own branch here, or it would be read as continuous.
    ConditionerConfig::Continuous cont;
    const Field fields[] = {
        {"name", kRequired, [&](Reader& r) { return json::read_into(r, cont.name); }},
        {"continuous", kRequired,
         [&](Reader& r) { return read_continuous_conditioner_config(r, cont.continuous); }},
    };
    RETURN_IF_ERROR(
        json::read_record(r, buffered("struct variant ConditionerConfig::Continuous", leading), fields));
    out.kind = std::move(cont);
  }
  // Both passes cover the same row, so the reader is set to the end found by the first one,
  // wherever the second stopped.
  r.seek(end);
  return {};
}

Status read_fuser_config(Reader& r, FuserConfig& out) {
  const Field fields[] = {
      {"sum", kDefaulted, [&](Reader& r) { return read_strings(r, out.sum); }},
  };
  return json::read_record(r, {"struct FuserConfig"}, fields);
}

// The caller must pass a freshly made TTSConfig: the conditioner and voice lists are appended to
// without being cleared, unlike the lists read by read_strings. The `conditioners` and `fuser`
// keys stand side by side in the JSON but are both stored in out.condition_provider.
Status read_tts_config(Reader& r, TTSConfig& out) {
  const Field fields[] = {
      {"flow_lm", kRequired, [&](Reader& r) { return read_flow_lm_config(r, out.flow_lm); }},
      {"codec", kRequired, [&](Reader& r) { return read_codec_config(r, out.codec); }},
      {"lsd_decode_steps", kRequired, [&](Reader& r) { return read_usize(r, out.lsd_decode_steps); }},
      {"eos_threshold", kRequired, [&](Reader& r) { return json::read_into(r, out.eos_threshold); }},
      {"model_id", kOptional, [&](Reader& r) { return json::read_optional(r, out.model_id, read_model_id); }},
      {"audio_prompt_min_duration", kDefaulted,
       [&](Reader& r) { return json::read_into(r, out.audio_prompt_min_duration); }},
      {"audio_prompt_max_duration", kDefaulted,
       [&](Reader& r) { return json::read_into(r, out.audio_prompt_max_duration); }},
      {"cfg_null_audio_empty", kDefaulted, [&](Reader& r) { return json::read_into(r, out.cfg_null_audio_empty); }},
      {"cfg_null_text_empty", kDefaulted, [&](Reader& r) { return json::read_into(r, out.cfg_null_text_empty); }},
      {"prefix_sinks", kDefaulted,
       [&](Reader& r) {
         // Sinks are read into a fresh struct, so a field left out of one entry cannot take its
         // value from another. insert_or_assign keeps the last entry if a key comes twice.
         return json::read_map(r, [&](std::string key, Reader& r) -> Status {
           PrefixSinkConfig sink;
           RETURN_IF_ERROR(read_prefix_sink_config(r, sink));
           out.prefix_sinks.insert_or_assign(std::move(key), sink);
           return {};
         });
       }},
      {"speaker_codec", kDefaulted,
       [&](Reader& r) { return json::read_optional(r, out.speaker_codec, read_speaker_codec_config); }},
      {"conditioners", kDefaulted,
       [&](Reader& r) {
         // A row is appended only once it has been read in full, so the list keeps file order and
         // holds no half-read row.
         return json::read_list(r, [&](Reader& r) -> Status {
           ConditionerConfig row;
           RETURN_IF_ERROR(read_conditioner_config(r, row));
           out.condition_provider.conditioners.push_back(std::move(row));
           return {};
         });
       }},
      {"fuser", kDefaulted, [&](Reader& r) { return json::read_optional(r, out.condition_provider.fuser, read_fuser_config); }},
      {"voices", kDefaulted,
       [&](Reader& r) {
         return json::read_list(r, [&](Reader& r) -> Status {
           VoiceConfig voice;
           RETURN_IF_ERROR(read_voice_config(r, voice));
           out.voices.push_back(std::move(voice));
           return {};
         });
       }},
      {"languages", kDefaulted, [&](Reader& r) { return read_strings(r, out.languages); }},
      {"embeddings_ext", kDefaulted,
       [&](Reader& r) { return json::read_optional(r, out.embeddings_ext, read_strings); }},
      {"audio_delay", kDefaulted, [&](Reader& r) { return read_usize(r, out.audio_delay); }},
  };
  return json::read_record(r, {"struct TTSConfig"}, fields);
}

namespace {

// A codec that the model code could not run: refused when the configuration
// is read rather than when (or after) the codec is built.
// Returns what is wrong, or an empty text.
std::string check_codec(const CodecConfig& codec, std::string_view where) {
  // The opening backtick is closed by each message after the field name, giving for instance
  // `speaker_codec.codec.frame_rate`.
  std::string field = "`";
  field.append(where);
  // isfinite refuses NaN and both infinities; the second test refuses zero and negative rates, so
  // -12.5 is finite but still rejected.
  if (!std::isfinite(codec.frame_rate) || !(codec.frame_rate > 0)) {
    return field + ".frame_rate` is " + json::format_double(codec.frame_rate) +
           "; it must be a finite number above 0";
  }
  if (codec.transformer_context == 0) return field + ".transformer_context` is 0; it must be at least 1";
  return {};
}

}  // namespace

// Works on text alone: `path` appears only in the messages, so a configuration can be parsed
// without a file. Syntax and type errors say `cannot parse config`, while values refused by
// check_codec say `invalid config`.
Result<TTSConfig> parse_config(std::string_view text, const std::filesystem::path& path) {
  TTSConfig config;
  Reader r(text);
  json::Status s = read_tts_config(r, config);
  // r.end() checks that nothing follows the document. It runs only after a successful read, so an
  // earlier error is not replaced.
  if (s.ok()) s = r.end();
  if (!s.ok()) {
    return base::unexpected(
        Error::invalid_data("cannot parse config " + json::quote(path.native()) + ": " + s.error().to_string()));
  }
  std::string problem = check_codec(config.codec, "codec");
  // The speaker codec is checked only when it is present and the main codec passed, so one problem
  // is reported at a time.
  if (problem.empty() && config.speaker_codec) {
    problem = check_codec(config.speaker_codec->codec, "speaker_codec.codec");
  }
  if (!problem.empty()) {
    return base::unexpected(Error::invalid_data("invalid config " + json::quote(path.native()) + ": " + problem));
  }
  return config;
}

// Returns the text of a file of at most 16 << 20 = 16777216 bytes; a larger one is refused as
// invalid data.
base::Expected<std::string, tensor::IoError> read_utf8_file(const std::filesystem::path& path) {
  auto text = base::read_file(path.native(), kMaxTextFileBytes);
  if (!text.ok()) {
    const base::FileError& e = text.error();
    // Open and read failures carry an errno, which from_errno turns into a kind that read_config
    // can test; the other two pass on their message. Each case must return, because the code below
    // needs a loaded text.
    switch (e.kind) {
      case base::FileError::Kind::kOpen:
      case base::FileError::Kind::kRead:
        return base::unexpected(tensor::IoError::from_errno(e.code));
      case base::FileError::Kind::kNotRegularFile:
        return base::unexpected(tensor::IoError::with_message(tensor::IoKind::kInvalidInput, e.message()));
      case base::FileError::Kind::kTooLarge:
        return base::unexpected(tensor::IoError::with_message(tensor::IoKind::kInvalidData, e.message()));
    }
  }
  if (!base::utf8::is_valid(*text)) {
    return base::unexpected(
        tensor::IoError::with_message(tensor::IoKind::kInvalidData, "stream did not contain valid UTF-8"));
  }
  // `text` is an Expected of another error type, so the string is moved out explicitly to avoid
  // copying it.
  return std::move(*text);
}

Result<TTSConfig> read_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) {
    // A missing file gets its own error kind, so callers can tell it from an unreadable one, and
    // the message names the path.
    if (text.error().kind() == tensor::IoKind::kNotFound) {
      return base::unexpected(
          Error::not_found("cannot read config " + json::quote(path.native()) + ": " + text.error().to_string()));
    }
    return base::unexpected(Error::io(std::move(text).error()));
  }
  return parse_config(*text, path);
}

}  // namespace vask::checkpoint

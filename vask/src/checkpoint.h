// Reading the engine configuration, "config.json".
//
//   ASSIGN_OR_RETURN(vask::TTSConfig config, vask::checkpoint::read_config(dir / "config.json"));
//
// Every configuration record is read by one set of rules (json/record.h):
// object or array form, unknown keys skipped, repeated or missing keys and
// values of the wrong type refused with the JSON reader's texts and the
// position where reading stopped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "json/reader.h"
#include "tensor/error.h"
#include "vask/src/error.h"
#include "vask/src/tts_model.h"

namespace vask::checkpoint {

// Reads and parses the configuration file.
// Errors: NotFound "cannot read config {path}: {os error}" when the file or a
// folder on its path does not exist; Io with the system's error for any
// other read failure (a folder, no permission, text that is not UTF-8);
// InvalidData "cannot parse config {path}: {reader error}" for text that is
// not one TTSConfig; InvalidData naming the field for a codec whose
// frame_rate is not a finite positive number or whose transformer_context is
// 0. {path} is the path as passed, quoted and escaped.
Result<TTSConfig> read_config(const std::filesystem::path& path);

// The same from the file's text; `path` only names the file in messages.
Result<TTSConfig> parse_config(std::string_view text, const std::filesystem::path& path);

// Reads a whole file of at most 16 MiB. Fails with the system's I/O error;
// with kind InvalidInput "not a regular file" for a FIFO, device or socket
// (never waiting on one); with kind InvalidData "larger than 16777216
// bytes", or "stream did not contain valid UTF-8" when the bytes are not
// UTF-8.
base::Expected<std::string, tensor::IoError> read_utf8_file(const std::filesystem::path& path);

// Record readers: each reads one JSON value at the reader into `out`, which
// should hold the record's defaults beforehand.
json::Status read_tts_config(json::Reader& r, TTSConfig& out);
json::Status read_flow_lm_config(json::Reader& r, FlowLMConfig& out);
json::Status read_codec_config(json::Reader& r, CodecConfig& out);
json::Status read_conditioner_config(json::Reader& r, ConditionerConfig& out);
json::Status read_fuser_config(json::Reader& r, FuserConfig& out);

}  // namespace vask::checkpoint

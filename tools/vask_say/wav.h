// WAV files of mono 32-bit float samples (format 3, IEEE float), as
// vask-say writes them: a 12-byte RIFF header, an 18-byte "fmt " chunk, a
// "fact" chunk with the sample count and the "data" chunk, all little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace vask::say {

// The whole file. Fails (nothing) only when the data would not fit the
// format's 32-bit sizes.
std::optional<std::string> wav_bytes(std::span<const float> samples, uint32_t sample_rate);

// Writes the file, replacing any file at `path`. On failure returns false
// and sets `error` to a message naming the path.
bool write_wav(const std::filesystem::path& path, std::span<const float> samples, uint32_t sample_rate,
               std::string& error);

}  // namespace vask::say

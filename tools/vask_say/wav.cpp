#include "tools/vask_say/wav.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/wav.h"

namespace vask::say {

std::optional<std::string> wav_bytes(std::span<const float> samples, uint32_t sample_rate) {
  if (samples.size() > base::wav::kMaxDataBytes / 4) return std::nullopt;
  std::string out = base::wav::float_header(static_cast<uint32_t>(samples.size()), sample_rate, 1);
  const size_t header = out.size();
  out.resize(header + samples.size_bytes());
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) out[header + 4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

bool write_wav(const std::filesystem::path& path, std::span<const float> samples, uint32_t sample_rate,
               std::string& error) {
  const std::optional<std::string> bytes = wav_bytes(samples, sample_rate);
  if (!bytes) {
    error = "too much audio for a WAV file: " + std::to_string(samples.size()) + " samples";
    return false;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (file) file.close();
  if (!file) {
    const int e = errno;
    error = "cannot write " + path.string() + (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
    return false;
  }
  return true;
}

}  // namespace vask::say

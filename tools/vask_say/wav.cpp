/*
 * Builds mono float WAV output in two ways: wav_bytes returns the whole file as a string, and
 * write_wav streams the same bytes to disk. Both check the sample count first, take the header
 * from base::wav::float_header and encode through put_samples, so their bytes agree for the same
 * input.
 */
#include "tools/vask_say/wav.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/wav.h"

namespace vask::say {
namespace {

// Writes `samples` as little-endian 32-bit floats to `out`, which holds
// 4 bytes per sample.
void put_samples(std::span<const float> samples, char* out) {
  for (float sample : samples) {
    uint32_t bits;
    std::memcpy(&bits, &sample, 4);
    for (int b = 0; b < 4; ++b) *out++ = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
}

// Divides the limit instead of multiplying the sample count, so the comparison cannot overflow.
bool fits(std::span<const float> samples) { return samples.size() <= base::wav::kMaxDataBytes / 4; }

}  // namespace

std::optional<std::string> wav_bytes(std::span<const float> samples, uint32_t sample_rate) {
  if (!fits(samples)) return std::nullopt;
  std::string out = base::wav::float_header(static_cast<uint32_t>(samples.size()), sample_rate, 1);
  const size_t header = out.size();
  out.resize(header + samples.size_bytes());
  put_samples(samples, out.data() + header);
  return out;
}

bool write_wav(const std::filesystem::path& path, std::span<const float> samples, uint32_t sample_rate,
               std::string& error) {
  if (!fits(samples)) {
    error = "too much audio for a WAV file: " + std::to_string(samples.size()) + " samples";
    return false;
  }
  // The samples go out a block at a time, so a long recording is never held
  // twice in memory.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string header = base::wav::float_header(static_cast<uint32_t>(samples.size()), sample_rate, 1);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::array<char, 64 * 1024> block;
  // A block holds 65536 / 4 = 16384 samples, so 40000 samples go out as 16384, 16384 and 7232. A
  // stream that failed to open or write ends the loop.
  for (size_t at = 0; file && at < samples.size(); at += block.size() / 4) {
    const std::span<const float> part = samples.subspan(at, std::min(block.size() / 4, samples.size() - at));
    put_samples(part, block.data());
    file.write(block.data(), static_cast<std::streamsize>(part.size_bytes()));
  }
  // Closing flushes what is still buffered; a failure there sets the stream's fail state, which
  // the next test picks up.
  if (file) file.close();
  if (!file) {
    const int e = errno;
    error = "cannot write " + path.string() + (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
    return false;
  }
  return true;
}

}  // namespace vask::say

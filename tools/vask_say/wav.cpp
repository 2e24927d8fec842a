#include "tools/vask_say/wav.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vask::say {
namespace {

constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint32_t kFmtChunkBytes = 18;  // the float format's fmt chunk carries cbSize
constexpr uint32_t kHeaderBytes = 12 + (8 + kFmtChunkBytes) + (8 + 4) + 8;

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::optional<std::string> wav_bytes(std::span<const float> samples, uint32_t sample_rate) {
  constexpr uint64_t kMaxData = 0xFFFFFFFFull - kHeaderBytes;
  if (samples.size() > kMaxData / 4) return std::nullopt;
  const uint32_t count = static_cast<uint32_t>(samples.size());
  const uint32_t data_bytes = count * 4;

  std::string out;
  out.reserve(kHeaderBytes + data_bytes);
  out += "RIFF";
  put_u32(out, kHeaderBytes - 8 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, kFmtChunkBytes);
  put_u16(out, kFormatIeeeFloat);
  put_u16(out, 1);                // channels
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 4);  // bytes per second
  put_u16(out, 4);                // bytes per frame
  put_u16(out, 32);               // bits per sample
  put_u16(out, 0);                // no extension
  out += "fact";
  put_u32(out, 4);
  put_u32(out, count);  // frames
  out += "data";
  put_u32(out, data_bytes);
  for (float s : samples) {
    uint32_t bits;
    std::memcpy(&bits, &s, 4);
    put_u32(out, bits);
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

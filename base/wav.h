// The header of a WAV file of 32-bit float samples (format 3, IEEE float):
// a 12-byte RIFF header, an 18-byte "fmt " chunk, a "fact" chunk with the
// frame count and the head of the "data" chunk, all little-endian. The
// samples follow it as little-endian floats, channels interleaved.
//
//   std::string file = base::wav::float_header(frames, 24000, 1);
//   file.append(samples_as_bytes);
#pragma once

#include <cstdint>
#include <string>

namespace base::wav {

inline constexpr uint32_t kFloatHeaderBytes = 12 + (8 + 18) + (8 + 4) + 8;
// The most data bytes the format's 32-bit sizes can describe.
inline constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - kFloatHeaderBytes;

// The header of a file holding `frames` frames of `channels` channels.
// REQUIRES: frames * channels * 4 <= kMaxDataBytes.
inline std::string float_header(uint32_t frames, uint32_t sample_rate, uint16_t channels) {
  const auto put = [](std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const uint32_t frame_bytes = 4u * channels;
  const uint32_t data_bytes = frames * frame_bytes;
  std::string out;
  out.reserve(kFloatHeaderBytes);
  out += "RIFF";
  put(out, kFloatHeaderBytes - 8 + data_bytes, 4);
  out += "WAVE";
  out += "fmt ";
  put(out, 18, 4);  // the float format's fmt chunk carries cbSize
  put(out, 3, 2);   // IEEE float
  put(out, channels, 2);
  put(out, sample_rate, 4);
  put(out, sample_rate * frame_bytes, 4);  // bytes per second
  put(out, frame_bytes, 2);
  put(out, 32, 2);  // bits per sample
  put(out, 0, 2);   // no extension
  out += "fact";
  put(out, 4, 4);
  put(out, frames, 4);
  out += "data";
  put(out, data_bytes, 4);
  return out;
}

}  // namespace base::wav

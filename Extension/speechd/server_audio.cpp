/*
 * Builds the "705" event out of float samples: serverAudioEvent writes the header lines, then the
 * samples pass through pcm16Bytes and escapeAudioBytes, so the audio body holds no line feed.
 * unescapeAudioBytes undoes that last step. The functions share no state.
 */
#include "Extension/speechd/server_audio.h"

#include <cmath>

namespace quorrel::speechd {
namespace {

constexpr char kEscape = 0x7D;
constexpr char kFlip = 0x20;

}  // namespace

int16_t pcm16(float sample) {
  // NaN fails both comparisons of the clamp, and would reach lround, whose result for it is
  // unspecified.
  if (!(sample == sample)) return 0;  // not a number
  const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  return static_cast<int16_t>(std::lround(clamped * 32767.0f));
}

std::string pcm16Bytes(std::span<const float> samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (const float s : samples) {
    // Unsigned, so that the shift brings in no sign bits: -32767 becomes 0x8001 and goes out as 01
    // 80.
    const auto v = static_cast<uint16_t>(pcm16(s));
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  return bytes;
}

std::string escapeAudioBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 64);
  for (const char b : bytes) {
    if (b == '\n' || b == kEscape) {
      out.push_back(kEscape);
      // 0x0A goes out as 7D 2A, and 0x7D as 7D 5D.
      out.push_back(static_cast<char>(b ^ kFlip));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::string unescapeAudioBytes(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != kEscape) {
      out.push_back(escaped[i]);
    } else if (i + 1 < escaped.size()) {
      out.push_back(static_cast<char>(escaped[++i] ^ kFlip));
    }
  }
  return out;
}

std::string serverAudioEvent(std::span<const float> samples, uint32_t sampleRate) {
  std::string event = "705-bits=16\n705-num_channels=1\n705-sample_rate=" +
                      std::to_string(sampleRate) + "\n705-num_samples=" +
                      std::to_string(samples.size()) + "\n705-big_endian=0\n705-AUDIO";
  // Pushed on its own because a NUL inside the literal would end it as a C string.
  event.push_back('\0');
  event += escapeAudioBytes(pcm16Bytes(samples));
  event += "\n705 AUDIO\n";
  return event;
}

}  // namespace quorrel::speechd

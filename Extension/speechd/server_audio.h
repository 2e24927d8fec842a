// Audio sent through the speech server: the module's "705" event carries
// 16-bit little-endian samples, escaped so that the server can read them
// between lines.
//
//   std::string event = serverAudioEvent(samples, 24000);   // "705-bits=16\n...705 AUDIO\n"
//
// The escaping turns every line feed (0x0A) and every 0x7D byte into 0x7D
// followed by the byte with bit 5 flipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorrel::speechd {

// One float sample as a 16-bit sample: clamped to [-1, 1], scaled by 32767
// and rounded to the nearest integer (ties away from zero); not-a-number is 0.
int16_t pcm16(float sample);

// The samples as 16-bit little-endian bytes.
std::string pcm16Bytes(std::span<const float> samples);

// `bytes` with line feeds and 0x7D escaped.
std::string escapeAudioBytes(std::string_view bytes);
// The inverse of escapeAudioBytes; an escape byte at the very end is dropped.
std::string unescapeAudioBytes(std::string_view escaped);

// The whole "705" event for mono samples at `sampleRate`, ending with a line
// feed.
std::string serverAudioEvent(std::span<const float> samples, uint32_t sampleRate);

}  // namespace quorrel::speechd

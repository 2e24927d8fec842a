/*
 * Checks the conversion of single samples, the escaping in both directions, and a whole event,
 * which is read back with the test support's transcript reader and compared sample by sample.
 */
#include "Extension/speechd/server_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Extension/speechd/testing/speechd_support.h"

namespace quorrel::speechd {
namespace {

TEST(ServerAudio, ConvertsToSixteenBitsClampedAndRounded) {
  // The halves show the rounding: 0.5 * 32767 is 16383.5, which goes away from zero to 16384.
  // Values out of range, infinity among them, stop at 32767 or -32767.
  const std::pair<float, int16_t> cases[] = {
      {0.0f, 0},          {1.0f, 32767},      {-1.0f, -32767},    {2.5f, 32767},
      {-7.0f, -32767},    {0.5f, 16384},      {-0.5f, -16384},    {1.0f / 32767.0f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0},              {std::numeric_limits<float>::infinity(), 32767},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pcm16(in), out) << in;
}

TEST(ServerAudio, EscapesLineFeedsAndTheEscapeByte) {
  // 0x5D and 0x2A are what the two escaped bytes turn into; standing alone they must pass
  // unchanged. The NUL must not end the string.
  const std::string raw{'a', '\n', 0x7D, 0x5D, '\0', 0x2A};
  const std::string escaped = escapeAudioBytes(raw);
  EXPECT_EQ(escaped, (std::string{'a', 0x7D, 0x2A, 0x7D, 0x5D, 0x5D, '\0', 0x2A}));
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(unescapeAudioBytes(escaped), raw);
}

TEST(ServerAudio, WritesTheWholeEventAsTheServerReadsIt) {
  // 10 (a line feed) and 0x7D in either byte of a sample.
  const std::vector<float> samples = {10 / 32767.0f, 0x7D / 32767.0f, 0x7D00 / 32767.0f, -1.0f};
  // The first three samples become the bytes 0A 00, 7D 00 and 00 7D, so escapes occur in low and
  // high bytes alike.
  const std::string event = serverAudioEvent(samples, 24000);
  EXPECT_TRUE(event.starts_with("705-bits=16\n705-num_channels=1\n705-sample_rate=24000\n"
                                "705-num_samples=4\n705-big_endian=0\n705-AUDIO"));
  EXPECT_TRUE(event.ends_with("\n705 AUDIO\n"));
  const testing::Transcript t = testing::readTranscript(event);
  EXPECT_TRUE(t.wellFormed);
  EXPECT_EQ(t.lines, std::vector<std::string>{"705 AUDIO 4"});
  EXPECT_EQ(t.audio, (std::vector<int16_t>{10, 0x7D, 0x7D00, -32767}));
}

}  // namespace
}  // namespace quorrel::speechd

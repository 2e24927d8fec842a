/*
 * Tests the WAV encoder and writer and the command-line parser. The encoder's output is decoded by
 * hand with u16_at and u32_at, so the header layout is checked against literal numbers; the writer
 * is then compared with the encoder byte for byte. The parser runs through one table of accepted
 * command lines and one of rejected ones, with help tested apart.
 */
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/vask_say/args.h"
#include "tools/vask_say/wav.h"

namespace vask::say {
namespace {

// Little-endian, built from the highest byte down: C0 5D 00 00 gives 0x5DC0, which is 24000. The
// cast to uint8_t keeps a char such as C0 from being sign-extended into the upper bits.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// Reads the file the way a player does: walks the chunks after "WAVE".
TEST(Wav, FloatFileDescribesItsSamples) {
  // Negative zero, infinity and a subnormal are included because a conversion or a flush to zero
  // would change their bits.
  const std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 0.25f, std::numeric_limits<float>::infinity(),
                                      1e-40f};
  const std::optional<std::string> file = wav_bytes(samples, 24000);
  ASSERT_TRUE(file);
  const std::string& b = *file;
  ASSERT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out the 8 bytes of its own id and size field.
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  ASSERT_EQ(b.substr(8, 4), "WAVE");

  size_t at = 12;
  bool fmt = false, fact = false, data = false;
  while (at + 8 <= b.size()) {
    const std::string id = b.substr(at, 4);
    const uint32_t size = u32_at(b, at + 4);
    const size_t body = at + 8;
    ASSERT_LE(body + size, b.size()) << id;
    if (id == "fmt ") {
      fmt = true;
      EXPECT_EQ(size, 18u);
      EXPECT_EQ(u16_at(b, body), 3);            // IEEE float
      EXPECT_EQ(u16_at(b, body + 2), 1);        // mono
      EXPECT_EQ(u32_at(b, body + 4), 24000u);   // rate
      EXPECT_EQ(u32_at(b, body + 8), 96000u);   // bytes per second
      EXPECT_EQ(u16_at(b, body + 12), 4);       // block align
      EXPECT_EQ(u16_at(b, body + 14), 32);      // bits
      EXPECT_EQ(u16_at(b, body + 16), 0);       // cbSize
    } else if (id == "fact") {
      fact = true;
      EXPECT_EQ(u32_at(b, body), samples.size());
    } else if (id == "data") {
      data = true;
      ASSERT_EQ(size, samples.size() * 4);
      for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t want;
        // Compares bit patterns, since -0.0f == 0.0f would hide a lost sign.
        std::memcpy(&want, &samples[i], 4);
        EXPECT_EQ(u32_at(b, body + 4 * i), want) << i;
      }
    }
    // RIFF pads a chunk of odd size to an even offset, and the pad byte is not counted in the
    // size.
    at = body + size + (size & 1);
  }
  EXPECT_EQ(at, b.size());
  EXPECT_TRUE(fmt && fact && data);
}

TEST(Wav, EmptyAudioIsAValidFile) {
  const std::optional<std::string> file = wav_bytes({}, 24000);
  ASSERT_TRUE(file);
  // 12 for the RIFF header, 8 + 18 for fmt, 8 + 4 for fact and 8 for an empty data chunk make 58;
  // the RIFF size is 58 - 8 = 50.
  EXPECT_EQ(file->size(), 58u);
  EXPECT_EQ(u32_at(*file, 4), 50u);
  EXPECT_EQ(file->substr(50, 4), "data");
  EXPECT_EQ(u32_at(*file, 54), 0u);
}

TEST(Wav, WritesTheFileAndReportsAnUnwritablePath) {
  const auto dir = std::filesystem::temp_directory_path() / ("vask_say_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<float> samples(40000);  // more than one block of the writer
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.25f - 1.0f;
  std::string error;
  ASSERT_TRUE(write_wav(dir / "a.wav", samples, 24000, error)) << error;
  std::ifstream in(dir / "a.wav", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, *wav_bytes(samples, 24000));

  // The directory `missing` was never created, so the file cannot be opened.
  EXPECT_FALSE(write_wav(dir / "missing" / "a.wav", samples, 24000, error));
  EXPECT_NE(error.find("missing/a.wav"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

TEST(Args, Table) {
  struct Good {
    std::vector<const char*> argv;
    std::string model, voice, out;
    std::optional<std::string> text;
  };
  const Good good[] = {
      {{"--model", "m", "--out", "o.wav", "Hi there."}, "m", "Arvelle", "o.wav", "Hi there."},
      {{"--out=o.wav", "--voice", "Tovin", "--model=m"}, "m", "Tovin", "o.wav", std::nullopt},
      {{"--model", "m", "--out", "o.wav", "--", "-5 degrees"}, "m", "Arvelle", "o.wav", "-5 degrees"},
      {{"--model", "m", "--out", "o.wav", ""}, "m", "Arvelle", "o.wav", ""},
  };
  for (const Good& c : good) {
    const auto r = parse_args(c.argv);
    // The streamed message is evaluated only when the assertion fails, so std::get does not throw
    // on a good row.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseError>(r).message;
    const Args& a = std::get<Args>(r);
    EXPECT_EQ(a.model, c.model);
    EXPECT_EQ(a.voice, c.voice);
    EXPECT_EQ(a.out, c.out);
    EXPECT_EQ(a.text, c.text);
  }

  struct Bad {
    std::vector<const char*> argv;
    std::string error;
  };
  // The rows without a required option reach the end of parsing; the others stop inside the loop.
  const Bad bad[] = {
      {{"--out", "o.wav"}, "--model DIR is required"},
      {{"--model", "m"}, "--out FILE.wav is required"},
      {{"--model", "m", "--out"}, "--out needs a value"},
      {{"--model=", "--out", "o"}, "--model needs a value"},
      {{"--model", "m", "--model", "n", "--out", "o"}, "--model given twice"},
      {{"--model", "m", "--out", "o", "--speed", "2"}, "unknown option --speed"},
      {{"--model", "m", "--out", "o", "a", "b"}, "more than one text argument; quote the text"},
  };
  for (const Bad& c : bad) {
    const auto r = parse_args(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << c.error;
    EXPECT_EQ(std::get<ParseError>(r).message, c.error);
  }

  // Help is returned although --out is missing, because required options are checked only after
  // the loop.
  const char* help[] = {"--model", "m", "--help"};
  EXPECT_TRUE(std::holds_alternative<Help>(parse_args(help)));
}

}  // namespace
}  // namespace vask::say

// Arbitrary bytes as "config.json": the reader must return a configuration or
// an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vask/src/checkpoint.h"
#include "vask/src/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vask::checkpoint::parse_config(text, "config.json");
  if (!config.ok()) {
    (void)config.error().to_string();
    return 0;
  }
  // Every configuration that reads can be asked for its resampling.
  (void)vask::codec_resampling(config->codec);
  if (config->speaker_codec) (void)vask::codec_resampling(config->speaker_codec->codec);
  return 0;
}

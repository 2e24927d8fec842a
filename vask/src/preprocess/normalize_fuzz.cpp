// Fuzzes the text normaliser: any bytes, any language, any rewrite flags.
// It must return, and its output must be well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vask/src/preprocess/normalize.h"
#include "vask/src/preprocess/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vask::preprocess;
  if (size < 2) return 0;
  const Lang lang = *Lang::from_byte(data[0] % Lang::kCount);
  const uint32_t flags = (static_cast<uint32_t>(data[1]) << 2 | data[1] >> 6) & 0x3FF;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string out = normalize_text(text, lang, flags);
  if (encode_utf8(decode_utf8(out)) != out) __builtin_trap();
  return 0;
}

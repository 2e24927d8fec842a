// Fuzzes the tokenizer reader: the input is the content of a tokenizer file.
// A file that loads is then used to encode and decode a few texts; nothing
// may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = tokenizer::Tokenizer::from_json(text);
  if (!tok.ok()) return 0;
  static const char* const kSamples[] = {
      "Hello world! It's 12:30, isn't it?",
      "  leading and trailing  ",
      "caf\xC3\xA9 \xEF\xAC\x81 e\xCC\x81\xCC\x82 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
      "<s></s><unk>[SEP]",
      "",
  };
  for (const char* s : kSamples) {
    auto ids = tok->encode(s, false);
    if (ids.ok()) (void)tok->decode(*ids, true);
    (void)tok->encode(s, true);
  }
  std::vector<uint32_t> range;
  for (uint32_t id = 0; id < 64; ++id) range.push_back(id);
  (void)tok->decode(range, false);
  (void)tok->decode(range, true);
  (void)tok->vocab_size();
  return 0;
}

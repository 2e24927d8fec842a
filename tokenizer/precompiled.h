// The compiled character map of a "Precompiled" normaliser: a double-array
// trie from UTF-8 keys to replacement strings, as sentencepiece models ship
// their normalisation rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/error.h"

namespace tokenizer {

class CharsMap {
 public:
  // Parses the decoded blob: u32 LE trie size in bytes, the trie's u32 LE
  // units, then NUL-terminated UTF-8 replacement strings. An empty blob
  // gives a map with no entries.
  static Result<CharsMap> parse(std::string_view blob);

  // The replacement of the shortest key that is a prefix of `chunk`, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<uint32_t> units_;
  std::string strings_;
};

// Standard base64 (padding optional). Fails on any other character.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tokenizer

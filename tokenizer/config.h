// The plain description of a whole tokenizer, as read from a tokenizer.json
// file (see Tokenizer::from_json) or put together in code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tokenizer/decoders.h"
#include "tokenizer/error.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenizers.h"

namespace tokenizer {

// A token matched in the text before the rest of the pipeline runs.
struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;  // only where no word character touches it on either side
  bool lstrip = false;       // swallows the white space before it
  bool rstrip = false;       // swallows the white space after it
  bool normalized = true;    // matched in the normalised text instead of the raw text
  bool special = false;      // dropped when decoding skips special tokens
};

// Adds marker tokens around an encoding when special tokens are requested.
struct PostProcessorConfig {
  enum class Type {
    kTemplate,   // `single`: the sequence and special-token ids in order
    kBert,       // `cls` + sequence + `sep`
    kRoberta,    // as kBert
    kByteLevel,  // adds nothing
    kSequence,   // `children` in order
  };
  struct Item {
    bool is_sequence = false;    // the encoded text itself
    std::vector<uint32_t> ids;   // otherwise: the ids of a special token
  };
  Type type = Type::kByteLevel;
  std::vector<PostProcessorConfig> children;
  std::vector<Item> single;
  uint32_t cls = 0, sep = 0;
};

struct TokenizerConfig {
  std::vector<AddedToken> added_tokens;
  std::optional<NormalizerConfig> normalizer;
  std::optional<PreTokenizerConfig> pre_tokenizer;
  std::optional<PostProcessorConfig> post_processor;
  std::optional<DecoderConfig> decoder;
  std::variant<UnigramConfig, BpeConfig, WordPieceConfig, WordLevelConfig> model;
};

// Reads the JSON text of a tokenizer.json file into a config. The file's
// `truncation` and `padding` settings and a BPE model's `dropout` are
// ignored: they would cut text, add ids or make the output random, and one
// text must always give the same ids.
Result<TokenizerConfig> parse_config(std::string_view json_text);

}  // namespace tokenizer

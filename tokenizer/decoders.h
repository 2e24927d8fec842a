// Decoders: turn the token strings of a list of ids back into text. Each
// maps a list of strings to a list of strings; the tokenizer joins the final
// list. Built from a plain DecoderConfig and immutable afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/error.h"
#include "tokenizer/normalized.h"
#include "tokenizer/pre_tokenizers.h"

namespace tokenizer {

struct DecoderConfig {
  enum class Type {
    kSequence,
    kMetaspace,     // `replacement` back to spaces; dropped in the first token
    kByteFallback,  // "<0xHH>" tokens back to bytes
    kFuse,          // all tokens into one
    kStrip,         // removes up to `start` / `stop` `content` characters at the ends
    kReplace,       // replaces `pattern` by `content` in each token
    kByteLevel,     // byte-level characters back to bytes
    kWordPiece,     // joins word pieces, `prefix` marking continuations
    kBpe,           // `suffix` marks word ends
    kCtc,           // collapses repeats, drops `pad_token`
  };
  Type type = Type::kSequence;
  std::vector<DecoderConfig> children;  // kSequence
  char32_t replacement = 0x2581;        // kMetaspace
  PrependScheme prepend_scheme = PrependScheme::kAlways;
  char32_t strip_content = U' ';        // kStrip
  size_t start = 0, stop = 0;           // kStrip
  PatternConfig pattern;                // kReplace
  std::string content;                  // kReplace
  std::string prefix = "##";            // kWordPiece
  bool cleanup = true;                  // kWordPiece, kCtc
  std::string suffix = "</w>";          // kBpe
  std::string pad_token = "<pad>";      // kCtc
  std::string word_delimiter_token = "|";  // kCtc
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const = 0;
};

Result<std::unique_ptr<Decoder>> make_decoder(const DecoderConfig& config);

}  // namespace tokenizer

// Normalisers: rewrite the text before it is cut into words. Each is built
// from a plain NormalizerConfig and is immutable afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer/error.h"
#include "tokenizer/normalized.h"

namespace tokenizer {

struct NormalizerConfig {
  enum class Type {
    kSequence,
    kNFC,
    kNFD,
    kNFKC,
    kNFKD,
    kLowercase,
    kStripAccents,  // drops combining marks
    kStrip,         // trims Unicode white space
    kReplace,       // replaces every match of `pattern` by `content`
    kPrepend,       // prefixes non-empty text with `prepend`
    kNmt,           // drops or spaces out control and invisible characters
    kBert,          // BERT's clean-up, CJK spacing, accent stripping, lower-casing
    kPrecompiled,   // sentencepiece's compiled character map
    kByteLevel,     // maps each byte to its printable byte-level character
  };
  Type type = Type::kSequence;
  std::vector<NormalizerConfig> children;      // kSequence
  bool strip_left = true, strip_right = true;  // kStrip
  PatternConfig pattern;                       // kReplace
  std::string content;                         // kReplace
  std::string prepend;                         // kPrepend
  bool clean_text = true;                      // kBert
  bool handle_chinese_chars = true;            // kBert
  std::optional<bool> strip_accents;           // kBert; unset = same as `lowercase`
  bool lowercase = true;                       // kBert
  std::string charsmap;                        // kPrecompiled: the decoded blob
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual Status normalize(NormalizedString& s) const = 0;
};

Result<std::unique_ptr<Normalizer>> make_normalizer(const NormalizerConfig& config);

// The printable character standing for byte `b` in byte-level vocabularies,
// and the inverse mapping (-1 for characters that stand for no byte).
char32_t byte_to_char(uint8_t b);
int char_to_byte(char32_t c);

}  // namespace tokenizer

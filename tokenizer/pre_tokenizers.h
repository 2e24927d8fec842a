// Pre-tokenisers: cut normalised text into the words the model tokenises
// one by one. Each is built from a plain PreTokenizerConfig and is immutable
// afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tokenizer/error.h"
#include "tokenizer/normalized.h"

namespace tokenizer {

enum class PrependScheme {
  kAlways,  // every word gets the replacement in front
  kFirst,   // only a word that starts the original text
  kNever,
};

struct PreTokenizerConfig {
  enum class Type {
    kSequence,
    kMetaspace,           // spaces become `replacement`; words start with it
    kWhitespace,          // runs of word characters or of other non-space characters
    kWhitespaceSplit,     // split on white space
    kBert,                // white space, then punctuation
    kSplit,               // split on `pattern` with `behavior`
    kPunctuation,         // split on punctuation with `behavior`
    kDigits,              // split out numbers
    kByteLevel,           // GPT-2 word split, then bytes to printable characters
    kCharDelimiterSplit,  // split on `delimiter`, removing it
    kFixedLength,         // pieces of `length` characters
  };
  Type type = Type::kSequence;
  std::vector<PreTokenizerConfig> children;  // kSequence
  char32_t replacement = 0x2581;             // kMetaspace
  PrependScheme prepend_scheme = PrependScheme::kAlways;
  bool split = true;                         // kMetaspace
  PatternConfig pattern;                     // kSplit
  SplitBehavior behavior = SplitBehavior::kIsolated;  // kSplit, kPunctuation
  bool invert = false;                       // kSplit
  bool individual_digits = false;            // kDigits
  bool add_prefix_space = true;              // kByteLevel
  bool use_regex = true;                     // kByteLevel
  char32_t delimiter = U' ';                 // kCharDelimiterSplit
  size_t length = 5;                         // kFixedLength
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual Status pre_tokenize(PreTokenizedString& s) const = 0;
};

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const PreTokenizerConfig& config);

// The word-splitting pattern of byte-level tokenizers.
extern const char kByteLevelPattern[];

}  // namespace tokenizer

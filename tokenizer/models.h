// Tokenisation models: turn one pre-tokenised word into token ids. Each is
// built from a plain config struct, validated on construction, and is
// immutable (and so safe to share between threads) afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/error.h"

namespace tokenizer {

// Unigram language model: the segmentation with the highest total score.
struct UnigramConfig {
  std::vector<std::pair<std::string, double>> vocab;  // id = index
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;  // unknown text as "<0xHH>" byte tokens
};

// Byte-pair encoding: characters merged by ranked merge rules.
struct BpeConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;  // rank = index
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;       // consecutive unknown characters give one unknown token
  bool byte_fallback = false;  // unknown characters as "<0xHH>" byte tokens
  bool ignore_merges = false;  // a word found whole in the vocabulary is one token
};

// Greedy longest-match-first word pieces.
struct WordPieceConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  size_t max_input_chars_per_word = 100;
};

// Whole words only.
struct WordLevelConfig {
  std::vector<std::pair<std::string, uint32_t>> vocab;
  std::string unk_token = "<unk>";
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty valid UTF-8) to `ids`. Fails when
  // the word needs an unknown token the model does not have.
  virtual Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
  // Number of vocabulary entries.
  virtual size_t size() const = 0;
  // One past the largest id (0 for an empty vocabulary).
  virtual uint64_t id_end() const = 0;
};

Result<std::unique_ptr<Model>> make_unigram(UnigramConfig config);
Result<std::unique_ptr<Model>> make_bpe(BpeConfig config);
Result<std::unique_ptr<Model>> make_word_piece(WordPieceConfig config);
Result<std::unique_ptr<Model>> make_word_level(WordLevelConfig config);

}  // namespace tokenizer

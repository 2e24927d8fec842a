// The added tokens of a tokenizer: ids, specialness, and their matching in
// the text ahead of the model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokenizer/config.h"
#include "tokenizer/error.h"
#include "tokenizer/models.h"
#include "tokenizer/normalized.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/trie.h"

namespace tokenizer {

class AddedVocabulary {
 public:
  AddedVocabulary() = default;

  // Registers `tokens` in order. A token repeating an earlier content is
  // ignored; a token whose id differs from the one the vocabulary gives it
  // (the model's id for a content it knows, otherwise the next free id after
  // the model) is an error.
  static Result<AddedVocabulary> create(const std::vector<AddedToken>& tokens, const Model& model,
                                        const Normalizer* normalizer);

  // Splits `text` into added-token pieces and normalised plain pieces:
  // tokens with `normalized` false are matched in the raw text, the other
  // pieces are normalised, then tokens with `normalized` true are matched in
  // them.
  Result<PreTokenizedString> extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;

  std::optional<uint32_t> token_to_id(std::string_view content) const;
  const AddedToken* find_id(uint32_t id) const;
  bool is_special(std::string_view content) const;
  uint64_t id_end() const { return id_end_; }

 private:
  // Leftmost-longest, non-overlapping matching of a set of strings.
  struct Matcher {
    PrefixTrie trie;
    std::vector<size_t> token_index;  // pattern -> index into tokens_
  };
  struct Found {
    std::optional<uint32_t> id;
    size_t begin, end;
  };
  std::vector<Found> find_matches(std::string_view text, const Matcher& m) const;
  Result<std::vector<PreTokenizedString::Piece>> split_with(NormalizedString&& s, const Matcher& m) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<uint32_t, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_content_;
  std::unordered_set<std::string> special_;
  Matcher raw_, normalized_;
  uint64_t id_end_ = 0;
};

}  // namespace tokenizer

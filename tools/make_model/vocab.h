// The generated model's tokenizer: a Unigram vocabulary of English word and
// subword pieces with byte fallback, and its "tokenizer.json" text.
#pragma once

#include <string>
#include <vector>

namespace vask::model_maker {

struct Piece {
  std::string text;  // UTF-8; U+2581 marks a word start
  double score;      // log probability; higher wins
};

// The vocabulary in id order: "<unk>", "<s>", "</s>", the 256 byte pieces
// "<0x00>".."<0xFF>", the bare word-start mark, whole words (frequent
// ones first, with higher scores), capitalised sentence starts, word
// endings, one- and two-letter pieces and every printable ASCII character.
// The same on every call.
std::vector<Piece> vocabulary();

// The "tokenizer.json" text of `pieces`: Metaspace pre-tokenizer (always
// prepending the mark), Unigram model with byte fallback and unk id 0, the
// first three pieces as special added tokens, and a decoder that turns marks
// back into spaces, bytes into text and drops the first leading space.
std::string tokenizer_json(const std::vector<Piece>& pieces);

}  // namespace vask::model_maker

// Text prompts and sentence groups: the shape of the text the model is
// conditioned on, and the grouping of a whole text's sentences into chunks
// of a bounded number of tokens.
//
//   PreparedPrompt p = prepare_text_prompt("  hello\r\n world ");
//   // p.text == "Hello world.", p.frames_after_eos == 3
//
// Both functions are pure; split_into_best_sentences only borrows the
// tokenizer. Whitespace means the Unicode White_Space characters;
// ill-formed UTF-8 reads as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"
#include "vask/src/tokenizer.h"

namespace vask {

// Token limit of a sentence group when the caller gives none.
inline constexpr uint64_t kDefaultGroupTokens = 50;

struct PreparedPrompt {
  // One line, single spaces, the first character upper-cased, and a final
  // mark after a last letter or digit: "।" after Devanagari, "。" after kana
  // and CJK ideographs, "." otherwise. Empty for a blank text.
  std::string text;
  // Frames generated after the model first signals end of speech: 3 when
  // the text has fewer than 5 words, else 1.
  uint64_t frames_after_eos = 3;
};

// Never fails.
PreparedPrompt prepare_text_prompt(std::string_view text);

// Encodes the prepared `text` once, finds sentence ends on the tokens (a
// sentence ends after one or more tokens that decode to . ! ? ؟ ... 。 ！ ？ ।)
// and packs whole sentences, in order, into groups of at most `max_tokens`
// tokens (kDefaultGroupTokens when none). A sentence over the limit forms a
// group of its own. Each group's text is the decoding of its tokens, trimmed.
// A text without tokens gives no group. Fails only with the tokenizer's
// error, unchanged.
tensor::Result<std::vector<std::string>> split_into_best_sentences(
    const Tokenizer& tokenizer, std::string_view text,
    std::optional<uint64_t> max_tokens = std::nullopt);

}  // namespace vask

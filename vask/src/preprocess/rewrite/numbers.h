// Numbers: the numbers word pass (flag kNumbers) and the number readers that
// the currency pass and the word-stage joins use. Languages: en, fr, de, es,
// pt only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::numbers {

// The word pass (contract in pass.h).
std::optional<std::string> numbers(std::string_view word, Lang lang);

// One written number read as text, and the rest of the input after it.
struct NumberWords {
  std::string text;
  std::string_view rest;  // a slice of the input: only suffix marks, maybe empty
};
// Reads one number ("1,234" -> "1 thousand 234"); none when the text is no
// number or is out of range.
std::optional<NumberWords> number_words(std::string_view text, Lang lang);

// The text read character by character, digits as digit words, '-' dropped,
// pieces joined by single spaces.
std::string spell(std::string_view text, Lang lang);

// A run of space-separated digit groups starting at words[0], each group
// read digit by digit; covers at least 2 words. None when the words do not
// start such a run.
std::optional<Joined> digit_run(std::span<const std::string_view> words, Lang lang);

}  // namespace vask::preprocess::rewrite::numbers

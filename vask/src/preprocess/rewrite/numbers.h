// Numbers: the numbers word pass (flag kNumbers) and the number readers that
// the currency pass and the word-stage joins use. Languages: en, fr, de, es
// and pt only; every function is pure and safe on any thread.
//
//   numbers("1,234,567", Lang::kEn);      // "1 million 234 thousand 567"
//   numbers("10-20.", Lang::kEn);         // "10 to 20."
//   number_words("1.000,5", Lang::kDe);   // {"ein Tausend Komma 5", ""}
//   spell("A1-B2", Lang::kEn);            // "A one B two"
//
// Numbers below 1000 and the years 1900 to 2099 stay digits; larger ones up
// to 999 999 999 999 are written as groups of up to three digits with scale
// words between them. Nothing here reads a number as words digit by digit
// except spell() and the digit runs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::numbers {

// The word pass (contract in pass.h): digit strings with leading zeros
// ("007" -> "zero zero seven"), ranges ("10-20", "1990-95"), the Spanish
// ordinals "1er" and "3er", numbers with separators, fractions and minus
// signs, and a number glued to a hyphenated word ("5-year").
std::optional<std::string> numbers(std::string_view word, Lang lang);

// One written number read as text, and the rest of the input after it.
struct NumberWords {
  std::string text;
  std::string_view rest;  // a slice of the input: only suffix marks, maybe empty
};
// Reads one number, sign and fraction included ("-3.14" -> "minus 3 point
// 14"), followed by nothing but suffix marks. None when the text is no such
// number, has a leading zero ("05"), or its integer part exceeds
// 999 999 999 999; any length of input is safe.
std::optional<NumberWords> number_words(std::string_view text, Lang lang);

// The text read character by character, ASCII digits as the language's digit
// words, '-' dropped, the pieces joined by single spaces. Any language other
// than the five gets the text back unchanged.
std::string spell(std::string_view text, Lang lang);

// A run of space-separated digit groups (phone numbers, codes) starting at
// words[0], each group read digit by digit, the groups separated by ", ", a
// leading '+' read as the plus word. On an answer it covers at least 2 words
// and ends with the punctuation of its last word. None when the words do not
// start such a run; a run made only of years ("2019 2020 2021") is none.
std::optional<Joined> digit_run(std::span<const std::string_view> words, Lang lang);

}  // namespace vask::preprocess::rewrite::numbers

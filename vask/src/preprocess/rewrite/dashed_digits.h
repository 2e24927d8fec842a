// Dashed digit groups (flag kDashedDigits): a word of three or more digit
// groups joined by '-' or '_' read group by group. Groups of up to three
// digits stay as written, longer ones are read digit by digit, and each '_'
// is spoken with the language's underscore word; a word that reads as a date
// is left alone.
//
//   dashed_digits("555-123-4567.", Lang::kEn);    // "555 123 4 5 6 7."
//   dashed_digits("123_456_789", Lang::kEn);      // "123 underscore 456 underscore 789"
//   dashed_digits("2024-01-15", Lang::kEn);       // none: a date
//
// Languages: en, fr, de, es and pt only; pure functions, safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::dashed_digits {

// The word pass (contract in pass.h).
std::optional<std::string> dashed_digits(std::string_view word, Lang lang);

// A non-empty run of ASCII digits of a word and the separator that ends it:
// '-', '_', or 0 at the end of the word.
struct Piece {
  std::string_view digits;
  char separator = 0;
};

// True when exactly three pieces joined by '-' read as a date: year first
// (2024-01-15, 2024-15-01) or year last with 2 or 4 digits (15-01-2024,
// 01-15-24).
bool looks_like_date(std::span<const Piece> pieces);

// True when one of two numbers of at most two characters can be a day of the
// month and the other a month: a in 1..31 and b in 1..12, or a in 1..12 and
// b in 13..31. Each is ASCII digits with an optional leading '+'.
bool day_month(std::string_view a, std::string_view b);

}  // namespace vask::preprocess::rewrite::dashed_digits

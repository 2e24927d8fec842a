// Abbreviations (flag kAbbreviations): the word pass that expands written
// abbreviations, and the two-word rank join of the word stage. English only;
// every other language gives none.
//
//   abbreviations("Sept.,", Lang::kEn);       // "September,"
//   abbreviations("w/", Lang::kEn);           // "with"
//   ranks({"Lt", "Col.", "Smith"}, Lang::kEn);  // {"Lieutenant Colonel.", 2}
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::abbreviations {

// The word pass (contract in pass.h). A fixed list of titles, ranks, months,
// weekdays and short forms, compared case-sensitively; a full stop right
// after the word belongs to the abbreviation ("Sept." is one, "Sept" is
// not), and the other trailing suffix marks are kept after the expansion.
std::optional<std::string> abbreviations(std::string_view word, Lang lang);

// The rank "Lt" followed by "Col" (its suffix marks kept) as "Lieutenant
// Colonel", covering 2 words; none when words[0] and words[1] are not that
// pair.
std::optional<Joined> ranks(std::span<const std::string_view> words, Lang lang);

}  // namespace vask::preprocess::rewrite::abbreviations

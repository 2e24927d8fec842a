// URLs (flag kUrls): a web address read as its scheme spelled out, its host
// labels joined by the language's word for "dot" and its path with the words
// for "slash" and "dash".
//
//   urls("https://www.example.com/docs/rev3-beta", Lang::kEn);
//   // "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs
//   //  slash rev 3 dash beta"
//   urls("shop.co.uk.", Lang::kEn);  // "shop dot C-O dot U-K."
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::urls {

// The word pass (contract in pass.h). A URL is an optional scheme
// ("http://" or "https://", lower case), two or more dot-separated host
// labels of Unicode letters, digits and "-", the last a top-level domain
// (tlds.h), and an optional path of the same characters and "/", followed by
// nothing but suffix marks. A last label in mixed case ("Com") needs a scheme
// or a first label "www". Anything else gives none.
std::optional<std::string> urls(std::string_view word, Lang lang);

// Appends the spoken parts of one piece of a URL (a label or the path) to
// `parts`: "-" as the dash word, "/" as the slash word, each ASCII digit as a
// part of its own, and the stretches between them as they are, except the
// last, which goes through spell_short (word_parts.h). "rev3-beta" gives
// rev, 3, dash, beta; "co" gives C-O; "My-Site" gives My, dash, Site.
void speak(std::string_view piece, const SpecialChars& words, std::vector<std::string>& parts);

}  // namespace vask::preprocess::rewrite::urls

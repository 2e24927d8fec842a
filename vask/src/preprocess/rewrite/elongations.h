// Elongations (flag kElongations): a word stretched for emphasis by a run of
// three or more equal vowels (or y, h, w) shortened back. English only;
// every other language gives none.
//
//   elongations("sooooo", Lang::kEn);   // "so"
//   elongations("Nooooo!", Lang::kEn);  // "No!"
//   elongations("coool", Lang::kEn);    // "col": a run always shrinks to one letter
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::elongations {

// The word pass (contract in pass.h). The word without its suffix marks must
// be at least three ASCII letters, not all capitals, with three equal letters
// (case included) of "aeiouyhw" (either case) in a row; each such run then
// shrinks to its first letter, and the marks are kept. Runs of two, and runs
// of other letters ("hmmmm", "brrr"), are left as they are.
std::optional<std::string> elongations(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::elongations

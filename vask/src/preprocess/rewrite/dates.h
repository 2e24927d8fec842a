// Dates (flag kDates, not among the defaults): a slash date written with a
// dash between its first two parts and a space before the year.
//
//   dates("12/25/2024!");  // "12-25 2024!"
//   dates("3/4.");         // "3-4."
//   dates("1/2/3");        // none: a one-digit year
//
// The parts are copied as written: no check of their values and no reading
// of day and month order. It ignores the language; pure, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::dates {

// The word pass (contract in pass.h); unlike the other passes it takes no
// language. Day and month are one or two digits, the year (optional) two to
// four; anything after them but suffix marks gives none.
std::optional<std::string> dates(std::string_view word);

}  // namespace vask::preprocess::rewrite::dates

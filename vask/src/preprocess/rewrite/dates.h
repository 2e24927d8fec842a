// Dates (flag kDates): a slash date such as 12/25/2024 rewritten with dashes. It ignores the language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::dates {

// The word pass (contract in pass.h); unlike the other passes it takes no language.
std::optional<std::string> dates(std::string_view word);

}  // namespace vask::preprocess::rewrite::dates

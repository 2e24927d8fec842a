// Dashed digit groups (flag kDashedDigits): a word of digit groups joined by '-' or '_' read group by group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::dashed_digits {

// The word pass (contract in pass.h).
std::optional<std::string> dashed_digits(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::dashed_digits

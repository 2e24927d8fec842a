// Times (flag kTimes): a clock time such as 10:30 in the form of its language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::times {

// The word pass (contract in pass.h).
std::optional<std::string> times(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::times

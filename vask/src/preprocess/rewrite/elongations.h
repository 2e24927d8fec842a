// Elongations (flag kElongations): a word with a letter stretched by repetition, shortened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::elongations {

// The word pass (contract in pass.h).
std::optional<std::string> elongations(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::elongations

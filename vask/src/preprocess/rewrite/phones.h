// Phone numbers (flag kPhones): a telephone number written as one run of digits, read in its country's groups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::phones {

// The word pass (contract in pass.h).
std::optional<std::string> phones(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::phones

// URLs (flag kUrls): a web address read as its scheme, host labels and path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::urls {

// The word pass (contract in pass.h).
std::optional<std::string> urls(std::string_view word, Lang lang);

}  // namespace vask::preprocess::rewrite::urls

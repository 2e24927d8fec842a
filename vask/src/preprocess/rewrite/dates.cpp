#include "vask/src/preprocess/rewrite/dates.h"

namespace vask::preprocess::rewrite::dates {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> dates(std::string_view) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::dates

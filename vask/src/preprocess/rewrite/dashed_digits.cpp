#include "vask/src/preprocess/rewrite/dashed_digits.h"

namespace vask::preprocess::rewrite::dashed_digits {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> dashed_digits(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::dashed_digits

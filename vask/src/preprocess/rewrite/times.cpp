#include "vask/src/preprocess/rewrite/times.h"

namespace vask::preprocess::rewrite::times {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> times(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::times

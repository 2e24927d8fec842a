#include "vask/src/preprocess/rewrite/elongations.h"

namespace vask::preprocess::rewrite::elongations {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> elongations(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::elongations

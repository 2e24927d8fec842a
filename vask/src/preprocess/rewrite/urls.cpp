#include "vask/src/preprocess/rewrite/urls.h"

namespace vask::preprocess::rewrite::urls {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> urls(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::urls

#include "vask/src/preprocess/rewrite/phones.h"

namespace vask::preprocess::rewrite::phones {

// Placeholder until the pass lands: nothing is rewritten.
std::optional<std::string> phones(std::string_view, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::phones

#include "vask/src/preprocess/rewrite/abbreviations.h"

namespace vask::preprocess::rewrite::abbreviations {

// Placeholders until the abbreviation pass lands: nothing is rewritten.

std::optional<std::string> abbreviations(std::string_view, Lang) { return std::nullopt; }

std::optional<Joined> ranks(std::span<const std::string_view>, Lang) { return std::nullopt; }

}  // namespace vask::preprocess::rewrite::abbreviations

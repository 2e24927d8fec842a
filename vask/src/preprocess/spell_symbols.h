// spell_symbols: what the word stage does with a word that no word pass
// claims. Pairs of words written with a slash between them are split
// ("and/or," -> "and or,"), and '+' and '@' inside a word are spoken in the
// language ("a+b" -> "a plus b"); the pieces this makes are offered to the
// word passes once more. Any other word comes back unchanged. Pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vask/src/preprocess/lang.h"
#include "vask/src/preprocess/rewrite/rewrite.h"

namespace vask::preprocess {

std::string spell_symbols(std::string_view word, Lang lang, uint32_t flags,
                          const rewrite::PassTable& passes = rewrite::engine_passes());

}  // namespace vask::preprocess

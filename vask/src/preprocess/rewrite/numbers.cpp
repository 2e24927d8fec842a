#include "vask/src/preprocess/rewrite/numbers.h"

namespace vask::preprocess::rewrite::numbers {

// Placeholders until the number readers land: nothing is rewritten.

std::optional<std::string> numbers(std::string_view, Lang) { return std::nullopt; }

std::optional<NumberWords> number_words(std::string_view, Lang) { return std::nullopt; }

std::string spell(std::string_view text, Lang) { return std::string(text); }

std::optional<Joined> digit_run(std::span<const std::string_view>, Lang) {
  return std::nullopt;
}

}  // namespace vask::preprocess::rewrite::numbers

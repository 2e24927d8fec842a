#include "vask/src/preprocess/rewrite/currency.h"

namespace vask::preprocess::rewrite::currency {

// Placeholders until the currency pass lands: nothing is rewritten.

std::optional<std::string> currency(std::string_view, Lang) { return std::nullopt; }

std::optional<SymbolSplit> split_symbol(std::string_view, Lang) { return std::nullopt; }

std::optional<std::string> with_scale(std::string_view, std::string_view, CurrencyKind,
                                      Lang) {
  return std::nullopt;
}

}  // namespace vask::preprocess::rewrite::currency

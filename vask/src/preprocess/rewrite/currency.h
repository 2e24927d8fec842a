// Currency amounts: the currency word pass (flag kCurrency) and the two
// helpers the word stage uses to join an amount with a following scale word.
// Languages: en, fr, de, es, pt only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite::currency {

// The currency symbol of a word; the numbers never change.
enum class CurrencyKind : uint8_t {
  kDollar = 0,  // $
  kEuro = 1,    // €
  kPound = 2,   // £
  kYen = 3,     // ¥
  kCent = 4,    // ¢
  kReal = 5,    // R$ (pt only)
};

// The word pass (contract in pass.h).
std::optional<std::string> currency(std::string_view word, Lang lang);

struct SymbolSplit {
  CurrencyKind kind;
  std::string_view amount;  // the word without its symbol; may be empty
};
// The currency symbol at the start or end of a word and the amount text;
// none when the word has no symbol.
std::optional<SymbolSplit> split_symbol(std::string_view word, Lang lang);

// An amount of a scale with its currency name ("5", "million", kDollar, en
// -> "5 million dollars"); none when the number text is no number.
std::optional<std::string> with_scale(std::string_view number, std::string_view scale,
                                      CurrencyKind kind, Lang lang);

}  // namespace vask::preprocess::rewrite::currency

// Currency amounts: the currency word pass (flag kCurrency) and the helpers
// the word stage uses to join an amount with a following scale word.
// Languages: en, fr, de, es and pt only; every function is pure and safe on
// any thread.
//
//   currency("$5.", Lang::kEn);       // "5 dollars."
//   currency("\u00A31.50", Lang::kEn);  // "1 pound and 50 cents"
//   currency("$5k", Lang::kEn);       // "5 thousand dollars"
//   currency("5,50\u20AC", Lang::kFr);  // "5 euros et 50 centimes"
//   with_scale("1", "million", CurrencyKind::kEuro, Lang::kFr);  // "1 million d'euros"
//
// Numbers are read by numbers::number_words; this pass finds the symbol, the
// amount and the cents and chooses the currency name.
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

// The word pass (contract in pass.h): a word with a currency symbol in front
// of or behind an amount ("$5", "5€", "-$5", "$5m"), spoken with the
// currency's name; cents are spoken separately in English and French.
std::optional<std::string> currency(std::string_view word, Lang lang);

struct SymbolSplit {
  CurrencyKind kind;
  std::string_view amount;  // the word without its symbol; may be empty
};
// The currency symbol at the start (else at the end) of a word, and the
// amount text; "R$" counts only in Portuguese. None when the word has no
// symbol there.
std::optional<SymbolSplit> split_symbol(std::string_view word, Lang lang);

// An amount of a scale with the plural currency name ("5", "million",
// kDollar, en -> "5 million dollars"); none when the number text is not a
// number on its own.
std::optional<std::string> with_scale(std::string_view number, std::string_view scale,
                                      CurrencyKind kind, Lang lang);

// Spoken amount words joined with a currency name: "{words} {name}", or with
// the language's preposition after a large-number word ("1 million de
// dollars", "2 millones de dólares").
std::string with_name(std::string_view words, std::string_view name, Lang lang);

}  // namespace vask::preprocess::rewrite::currency

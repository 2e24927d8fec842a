// The word stage of the text normaliser: rewrite_text cuts a text into words
// at every U+0020, joins a few patterns that span neighbouring words, offers
// every other word to rewrite_word, and joins the results with single spaces.
//
// rewrite_word tries the enabled word passes in flag order (pass.h); the
// first that answers wins:
//
//   bit    pass                              file
//   0x001  numbers::numbers                  numbers.cpp
//   0x002  currency::currency                currency.cpp
//   0x004  dashed_digits::dashed_digits      dashed_digits.cpp
//   0x008  emails::emails                    emails.cpp
//   0x010  urls::urls                        urls.cpp
//   0x020  abbreviations::abbreviations      abbreviations.cpp
//   0x040  elongations::elongations          elongations.cpp
//   0x080  phones::phones                    phones.cpp
//   0x100  times::times                      times.cpp
//   0x200  dates::dates (no language)        dates.cpp
//
// Words are rewritten only for en, fr, de, es and pt; in the other languages
// every word goes to the fallback. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/lang.h"
#include "vask/src/preprocess/rewrite/currency.h"
#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess::rewrite {

// Everything the word stage calls: the word passes indexed by flag bit (0 for
// 0x001 ... 9 for 0x200) and the helpers of the joins. engine_passes() is the
// engine's own table; tests hand in their own.
struct PassTable {
  std::array<WordPass, 10> word;
  std::optional<currency::SymbolSplit> (*split_symbol)(std::string_view word, Lang lang);
  std::optional<std::string> (*with_scale)(std::string_view number, std::string_view scale,
                                           currency::CurrencyKind kind, Lang lang);
  std::optional<Joined> (*digit_run)(std::span<const std::string_view> words, Lang lang);
  std::string (*spell)(std::string_view text, Lang lang);
  std::optional<Joined> (*ranks)(std::span<const std::string_view> words, Lang lang);
};
const PassTable& engine_passes();

// What becomes of a word that no pass claims (the engine passes one that
// calls spell_symbols).
using Fallback = std::function<std::string(std::string_view word)>;

// The text rewritten word by word; never fails.
std::string rewrite_text(std::string_view text, Lang lang, uint32_t flags,
                         const Fallback& fallback,
                         const PassTable& passes = engine_passes());

// The answer of the first enabled pass for one word, or none (always none
// outside en, fr, de, es and pt).
std::optional<std::string> rewrite_word(std::string_view word, Lang lang, uint32_t flags,
                                        const PassTable& passes = engine_passes());

}  // namespace vask::preprocess::rewrite

// The word-pass contract of the text normaliser's word stage.
//
// The word stage cuts a text into words at every U+0020 and offers each word
// to the enabled word passes in a fixed order (rewrite.h); the first pass
// that answers wins. A word pass:
//
//   std::optional<std::string> my_pass(std::string_view word, Lang lang);
//
// - is given one word: a run without U+0020, possibly empty, possibly ending
//   in suffix marks (below), and a language that is one of en, fr, de, es
//   and pt (Lang::rewrites_words());
// - answers std::nullopt when the word is not of its kind, or the complete
//   replacement of the whole word, its suffix marks included: a pass that
//   splits them off with split_suffix writes them again after its
//   replacement. The replacement may contain spaces; the driver uses it as
//   one output item and offers it to no other pass;
// - never fails, never looks at other words, keeps no state, and may run on
//   any number of threads at once.
//
// Each pass lives in its own file under this folder and is listed, by its
// flag, in the pass table of rewrite.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vask/src/preprocess/lang.h"

namespace vask::preprocess::rewrite {

using WordPass = std::optional<std::string> (*)(std::string_view word, Lang lang);

// Rewrite flags: one bit per word pass, in the order the passes are tried.
// Numbers, currency and abbreviations also switch on the joins across
// neighbouring words (digit runs and "ends in -1234"; an amount with its
// scale word; ranks).
inline constexpr uint32_t kNumbers = 0x001;
inline constexpr uint32_t kCurrency = 0x002;
inline constexpr uint32_t kDashedDigits = 0x004;
inline constexpr uint32_t kEmails = 0x008;
inline constexpr uint32_t kUrls = 0x010;
inline constexpr uint32_t kAbbreviations = 0x020;
inline constexpr uint32_t kElongations = 0x040;
inline constexpr uint32_t kPhones = 0x080;
inline constexpr uint32_t kTimes = 0x100;
inline constexpr uint32_t kDates = 0x200;
// The engine's default: the first seven passes.
inline constexpr uint32_t kDefaultRewrites = 0x7F;

// The suffix marks: ! ? . : , ; and … (U+2026). Nothing else counts.
bool is_suffix_mark(char32_t c);

// A word split into its body and its trailing suffix marks; body followed by
// marks is the word, both are slices of it.
struct SplitWord {
  std::string_view body;
  std::string_view marks;
};

// Walks back from the end of the word over suffix marks. "wow?!…" gives
// "wow" and "?!…"; "..." gives "" and "..."; "a.b" gives "a.b" and "".
SplitWord split_suffix(std::string_view word);

// The answer of a join across several words: the text of the output item and
// the number of words (counted from the current one) that it covers.
struct Joined {
  std::string text;
  size_t words = 0;
};

}  // namespace vask::preprocess::rewrite

// Text normalisation: turns the text of a synthesis request into text the
// tokenizer and the voice can read aloud in one of the 18 languages.
//
//   normalize_text("It's 20°C ★★★½☆", Lang::kEn, rewrite::kDefaultRewrites);
//   // "It's 20 degrees Celsius 3.5 out of 5 stars"
//
// A character pass reads signs, symbols, Greek letters, ratings and powers
// aloud in the language, unifies quotation marks and hyphens, folds rarely
// used accented Latin letters, turns brackets, bullets, arrows, emoji and
// control characters into word breaks and collapses whitespace; then the
// word stage (rewrite/rewrite.h) rewrites words with the passes the rewrite
// flags select. Pure functions over constant tables, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vask/src/preprocess/lang.h"
#include "vask/src/preprocess/rewrite/pass.h"

namespace vask::preprocess {

// The engine's normalisation setting, passed by value.
struct Normalize {
  // Word passes of the word stage (rewrite::kNumbers ...); default 0x7F.
  uint32_t rewrites = rewrite::kDefaultRewrites;
  // The normalisation language; none leaves the text as it is.
  std::optional<Lang> lang = Lang::kEn;

  // A message when the language is not one the model was trained for
  // ("text is normalized as fr, but the model was trained for en, de");
  // none when the language is none, the list is empty or holds the code.
  std::optional<std::string> language_warning(std::span<const std::string> trained) const;
};

// The normalised text; never fails. Ill-formed UTF-8 reads as U+FFFD.
std::string normalize_text(std::string_view text, Lang lang, uint32_t rewrites);

// The first stage of normalize_text alone: the character pass, with
// trailing whitespace removed. Words are separated by single spaces.
std::string normalize_characters(std::string_view text, Lang lang);

// The Korean topic particle after a character: "은" after a Hangul syllable
// with a final consonant, a digit of 0 1 3 6 7 8 or one of the letters
// l m n r (either case); "는" otherwise, and when there is none.
std::string_view korean_topic_particle(std::optional<char32_t> c);

}  // namespace vask::preprocess

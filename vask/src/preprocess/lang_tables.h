// The normaliser's constant vocabularies, indexed by Lang::value(). The
// definitions are generated (lang_tables.cpp, by scripts/gen_lang_tables.py);
// read them through Lang and the word stage rather than directly.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vask::preprocess::tables {

inline constexpr size_t kLangCount = 18;
inline constexpr size_t kRewriteLangCount = 5;  // en fr de es pt
inline constexpr size_t kSymbolCount = 10;
inline constexpr size_t kGreekCount = 24;
inline constexpr size_t kUnitCount = 30;
inline constexpr size_t kAccentCount = 442;

struct AccentPair {
  char32_t accented;
  char base;
};

extern const std::string_view kCodes[kLangCount];
// × ÷ ≤ ≥ ≠ ≈ √ ∞ ∑ ‰ and their words.
extern const char32_t kSymbolChars[kSymbolCount];
extern const std::string_view kSymbolWords[kLangCount][kSymbolCount];
// alpha ... omega.
extern const std::string_view kGreekNames[kLangCount][kGreekCount];
extern const std::string_view kPlusMinus[kLangCount];
extern const std::string_view kAbout[kLangCount];
extern const std::string_view kLove[kLangCount];
extern const std::string_view kStar[kLangCount];
// @ + = : / - . _
extern const std::string_view kSpecialChars[kLangCount][8];
// Letters that a language keeps instead of folding them.
extern const std::u32string_view kFoldKeep[kLangCount];
extern const std::string_view kDegreeSingular[kLangCount];
extern const std::string_view kDegreePlural[kLangCount];
extern const std::string_view kNumberSign[kLangCount];
extern const std::string_view kPowerTemplate[kLangCount];
// Empty where the language has no such word.
extern const std::string_view kSquareWord[kLangCount];
extern const std::string_view kCubeWord[kLangCount];
extern const std::string_view kStarShort[kLangCount];
extern const std::string_view kStarLong[kLangCount];
extern const bool kStarTotalFirst[kLangCount];
extern const std::string_view kPerMilleTemplate;
extern const std::string_view kTopicParticleAfterConsonant;
extern const std::string_view kTopicParticleAfterVowel;
// Scale words that join a currency amount, for en fr de es pt.
extern const std::span<const std::string_view> kScaleWords[kRewriteLangCount];
// Units that a slash never splits ("km/h").
extern const std::string_view kUnits[kUnitCount];
// Accented letter -> ASCII base letter, sorted by code point.
extern const AccentPair kAccents[kAccentCount];

}  // namespace vask::preprocess::tables

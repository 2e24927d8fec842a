// Lang: the language the text normaliser speaks, one of 18, and its
// vocabularies (the words for symbols, Greek letters, signs and ratings, and
// which accented letters it folds).
//
//   Lang de = Lang::kDe;
//   de.symbol(U'≤');     // "kleiner oder gleich"
//   de.greek(U'β');      // "Beta"
//   Lang::from_code("fr");  // Lang::kFr
//
// A Lang always holds one of the 18 values: the only ways to make one are
// the named constants and the checked conversions, which refuse anything
// else. Every lookup is on constant data, never fails and is safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vask::preprocess {

// The eight names of Lang::special_chars, in the order @ + = : / - . _
struct SpecialChars {
  std::string_view at;
  std::string_view plus;
  std::string_view equals;
  std::string_view colon;
  std::string_view slash;
  std::string_view dash;
  std::string_view dot;
  std::string_view underscore;
};

class Lang {
 public:
  static constexpr int kCount = 18;

  // In this order; the numbers are stored and must never change.
  static const Lang kEn, kFr, kDe, kEs, kPt, kAr, kHi, kKo, kPl, kSv, kFi, kNo, kIt,
      kNl, kJa, kZh, kDa, kTr;

  // 0..17 give the language; every other byte gives none.
  static constexpr std::optional<Lang> from_byte(uint8_t b) {
    if (b < kCount) return Lang(b);
    return std::nullopt;
  }
  // The two-letter code ("en", "fr", ...), case-sensitive; else none.
  static std::optional<Lang> from_code(std::string_view code);
  // All 18 languages in order.
  static std::array<Lang, kCount> all();

  constexpr uint8_t value() const { return v_; }
  std::string_view code() const;
  // en, fr, de, es and pt: the languages whose words are rewritten.
  constexpr bool rewrites_words() const { return v_ < 5; }

  constexpr bool operator==(const Lang& o) const = default;

  // The word for one of × ÷ ≤ ≥ ≠ ≈ √ ∞ ∑ ‰; none for any other character.
  std::optional<std::string_view> symbol(char32_t c) const;
  // The name of a Greek letter (capital or small; ς is sigma), upper-cased
  // first letter in German; none for any other character.
  std::optional<std::string> greek(char32_t c) const;
  std::string_view plus_minus() const;  // ±
  std::string_view about() const;       // ~ before a digit
  std::string_view love() const;        // a heart
  std::string_view star() const;        // * before a digit
  const SpecialChars& special_chars() const;
  // The base letter to write instead of a rarely used precomposed Latin
  // letter, except the letters this language keeps; none otherwise.
  std::optional<char32_t> fold(char32_t c) const;

  // Words and templates of the character pass. Templates hold "{}" where a
  // value goes.
  std::string_view degree(bool plural) const;
  std::string_view number_sign() const;
  std::string_view power_template() const;
  // The words for a power of exactly 2 and 3; none where the language reads
  // them with the power template.
  std::optional<std::string_view> square_word() const;
  std::optional<std::string_view> cube_word() const;
  // Star ratings: the template without empty stars (one value, the rating),
  // the template with them (rating and total, in the order
  // star_total_first() tells), and the template of a half-star rating
  // ("{}.5" or "{},5").
  std::string_view star_short() const;
  std::string_view star_long() const;
  bool star_total_first() const;
  std::string_view half_star() const;

 private:
  constexpr explicit Lang(uint8_t v) : v_(v) {}
  uint8_t v_;
};

inline constexpr Lang Lang::kEn{0}, Lang::kFr{1}, Lang::kDe{2}, Lang::kEs{3}, Lang::kPt{4},
    Lang::kAr{5}, Lang::kHi{6}, Lang::kKo{7}, Lang::kPl{8}, Lang::kSv{9}, Lang::kFi{10},
    Lang::kNo{11}, Lang::kIt{12}, Lang::kNl{13}, Lang::kJa{14}, Lang::kZh{15},
    Lang::kDa{16}, Lang::kTr{17};

// The base ASCII letter of a precomposed accented Latin letter of the accent
// table (U+00CC to U+1EF9, without the common Latin-1 letters); none for
// every other character.
std::optional<char32_t> unaccented(char32_t c);

}  // namespace vask::preprocess

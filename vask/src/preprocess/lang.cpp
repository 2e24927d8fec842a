/*
 * Answers vocabulary questions for one language by indexing constant tables with the stored value
 * v_. Characters are first mapped to a column, by a scan for symbols and by arithmetic for Greek
 * letters, and the language picks the row. Accent folding combines a list of letters the language
 * keeps with one table shared by all languages. Absent words come back as nullopt, so callers can
 * fall back to something else.
 */
#include "vask/src/preprocess/lang.h"

#include <algorithm>

#include "vask/src/preprocess/lang_tables.h"
#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess {

namespace t = tables;

// v_ indexes the table rows unchecked, so a language without a row would read past their end.
static_assert(Lang::kCount == t::kLangCount);

std::optional<Lang> Lang::from_code(std::string_view code) {
  for (uint8_t i = 0; i < kCount; ++i)
    if (t::kCodes[i] == code) return Lang(i);
  return std::nullopt;
}

std::array<Lang, Lang::kCount> Lang::all() {
  return {kEn, kFr, kDe, kEs, kPt, kAr, kHi, kKo, kPl, kSv, kFi, kNo, kIt, kNl, kJa, kZh, kDa, kTr};
}

std::string_view Lang::code() const { return t::kCodes[v_]; }

std::optional<std::string_view> Lang::symbol(char32_t c) const {
  // A character's position here is also its column in kSymbolWords, so both tables must keep the
  // same order.
  for (size_t i = 0; i < t::kSymbolCount; ++i)
    if (t::kSymbolChars[i] == c) return t::kSymbolWords[v_][i];
  return std::nullopt;
}

// Maps both cases to 0..23, alpha to omega. Sigma needs care: small letters have two forms, which
// share 17, and capitals have a gap at U+03A2. Thus U+03C9 gives 5 + 18 = 23 and U+03A9 gives 6 +
// 17 = 23.
std::optional<std::string> Lang::greek(char32_t c) const {
  int index;
  if (c >= 0x03B1 && c <= 0x03C1) {
    index = static_cast<int>(c - 0x03B1);
  } else if (c == 0x03C2 || c == 0x03C3) {
    index = 17;
  } else if (c >= 0x03C4 && c <= 0x03C9) {
    index = static_cast<int>(c - 0x03C4) + 18;
  } else if (c >= 0x0391 && c <= 0x03A1) {
    index = static_cast<int>(c - 0x0391);
  } else if (c >= 0x03A3 && c <= 0x03A9) {
    index = static_cast<int>(c - 0x03A3) + 17;
  } else {
    return std::nullopt;
  }
  const std::string_view name = t::kGreekNames[v_][index];
  if (*this == kDe) return upper_first(name);
  return std::string(name);
}

std::string_view Lang::plus_minus() const { return t::kPlusMinus[v_]; }
std::string_view Lang::about() const { return t::kAbout[v_]; }
std::string_view Lang::love() const { return t::kLove[v_]; }
std::string_view Lang::star() const { return t::kStar[v_]; }

const SpecialChars& Lang::special_chars() const {
  // Built once, on the first call, with thread-safe initialization; the returned reference stays
  // valid for the rest of the program.
  static const auto records = [] {
    std::array<SpecialChars, kCount> r{};
    for (size_t i = 0; i < t::kLangCount; ++i) {
      const auto& n = t::kSpecialChars[i];
      r[i] = SpecialChars{n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]};
    }
    return r;
  }();
  return records[v_];
}

std::optional<char32_t> Lang::fold(char32_t c) const {
  // The language's own letters are tested first, since the shared table would otherwise strip
  // them: Polish keeps U+017A, English turns it into z.
  if (t::kFoldKeep[v_].find(c) != std::u32string_view::npos) return std::nullopt;
  return unaccented(c);
}

std::string_view Lang::degree(bool plural) const {
  return plural ? t::kDegreePlural[v_] : t::kDegreeSingular[v_];
}
std::string_view Lang::number_sign() const { return t::kNumberSign[v_]; }
std::string_view Lang::power_template() const { return t::kPowerTemplate[v_]; }

std::optional<std::string_view> Lang::square_word() const {
  if (t::kSquareWord[v_].empty()) return std::nullopt;
  return t::kSquareWord[v_];
}

std::optional<std::string_view> Lang::cube_word() const {
  if (t::kCubeWord[v_].empty()) return std::nullopt;
  return t::kCubeWord[v_];
}

std::string_view Lang::star_short() const { return t::kStarShort[v_]; }
std::string_view Lang::star_long() const { return t::kStarLong[v_]; }
bool Lang::star_total_first() const { return t::kStarTotalFirst[v_]; }

std::string_view Lang::half_star() const {
  // en, ar, hi, ko, ja and zh write a decimal point, the others a comma.
  constexpr uint32_t kPointMask = 0xC0E1;
  return (kPointMask >> v_) & 1 ? "{}.5" : "{},5";
}

std::optional<char32_t> unaccented(char32_t c) {
  if (c < 0xCC) return std::nullopt;
  const auto* end = t::kAccents + t::kAccentCount;
  // The binary search needs kAccents sorted by code point. It stops at the first entry not below
  // c, which may be a different letter, hence the equality test afterwards.
  const auto* it = std::lower_bound(t::kAccents, end, c, [](const t::AccentPair& p, char32_t x) {
    return p.accented < x;
  });
  if (it == end || it->accented != c) return std::nullopt;
  return static_cast<char32_t>(it->base);
}

}  // namespace vask::preprocess

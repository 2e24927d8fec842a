/*
 * Checks the language type against its tables in three ways: completeness in all 18 languages,
 * picked words and letters with known answers, and the accent table recomputed from Unicode data.
 * The last check uses ICU's canonical decomposition as an independent source, so a wrong, missing
 * or extra accent entry shows up at its code point. Loops over languages or characters add the
 * code or code point to the failure message, because the failing line alone would not tell which
 * one broke.
 */
#include "vask/src/preprocess/lang.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>

namespace vask::preprocess {
namespace {

size_t placeholders(std::string_view s) {
  size_t n = 0;
  // Resumes after both braces, so matches never overlap.
  for (size_t i = s.find("{}"); i != std::string_view::npos; i = s.find("{}", i + 2)) ++n;
  return n;
}

TEST(Lang, ByteAndCodeRoundTrip) {
  const auto all = Lang::all();
  // The position in all(), the stored byte and the code must agree, since the value doubles as the
  // table index. Only the first five languages rewrite words.
  for (int i = 0; i < Lang::kCount; ++i) {
    EXPECT_EQ(all[i].value(), i);
    EXPECT_EQ(Lang::from_byte(static_cast<uint8_t>(i)), all[i]);
    EXPECT_EQ(Lang::from_code(all[i].code()), all[i]);
    EXPECT_EQ(all[i].rewrites_words(), i < 5);
  }
  EXPECT_EQ(Lang::kTr.code(), "tr");
  EXPECT_EQ(Lang::kJa.value(), 14);
  // 18 is the first byte past the valid range, and 255 the largest a uint8_t can hold.
  for (int b : {18, 100, 254, 255}) EXPECT_FALSE(Lang::from_byte(static_cast<uint8_t>(b)));
  EXPECT_FALSE(Lang::from_code("EN"));
  EXPECT_FALSE(Lang::from_code(""));
}

// Every language has every word, and every template the values it is given.
TEST(Lang, EveryTableIsCompleteInEveryLanguage) {
  const char32_t symbols[] = {0xD7, 0xF7, 0x2264, 0x2265, 0x2260,
                              0x2248, 0x221A, 0x221E, 0x2211, 0x2030};
  for (Lang l : Lang::all()) {
    SCOPED_TRACE(std::string(l.code()));
    // value_or("") lets one check catch both a missing entry and an empty word.
    for (char32_t s : symbols) EXPECT_FALSE(l.symbol(s).value_or("").empty());
    for (char32_t g = 0x391; g <= 0x3C9; ++g) {
      // Skips the unassigned U+03A2 and the accented letters between the capital and small
      // alphabets, for which greek() gives none.
      if (g == 0x3A2 || (g > 0x3A9 && g < 0x3B1)) continue;
      EXPECT_FALSE(l.greek(g).value_or("").empty()) << std::hex << static_cast<uint32_t>(g);
    }
    for (auto w : {l.plus_minus(), l.about(), l.love(), l.star(), l.degree(false),
                   l.degree(true), l.number_sign()})
      EXPECT_FALSE(w.empty());
    const SpecialChars& sc = l.special_chars();
    for (auto w : {sc.at, sc.plus, sc.equals, sc.colon, sc.slash, sc.dash, sc.dot,
                   sc.underscore})
      EXPECT_FALSE(w.empty());
    EXPECT_EQ(placeholders(l.power_template()), 1u);
    EXPECT_EQ(placeholders(l.star_short()), 1u);
    // A rating with empty stars needs two values, the rating and the total; the other templates
    // take one. A wrong count would leave braces in the spoken text or drop a value.
    EXPECT_EQ(placeholders(l.star_long()), 2u);
    EXPECT_EQ(placeholders(l.half_star()), 1u);
  }
}

TEST(Lang, Lookups) {
  EXPECT_FALSE(Lang::kEn.symbol(U'x'));
  EXPECT_FALSE(Lang::kEn.symbol(0x03A3));  // Σ is a letter, ∑ the symbol
  EXPECT_EQ(Lang::kEn.symbol(0x2211), "sigma");
  EXPECT_EQ(Lang::kDe.symbol(0x2030), "Promille");
  EXPECT_EQ(Lang::kJa.symbol(0x2264), "以下");
  EXPECT_EQ(Lang::kEn.greek(0x03C3), "sigma");
  EXPECT_EQ(Lang::kEn.greek(0x03C2), "sigma");
  EXPECT_EQ(Lang::kEn.greek(0x03C4), "tau");
  EXPECT_EQ(Lang::kEn.greek(0x03A9), "omega");
  EXPECT_EQ(Lang::kDe.greek(0x03A3), "Sigma");
  EXPECT_EQ(Lang::kDe.greek(0x03B1), "Alpha");
  EXPECT_EQ(Lang::kIt.greek(0x03C0), "pi greco");
  EXPECT_EQ(Lang::kFi.greek(0x03C9), "oomega");
  EXPECT_EQ(Lang::kZh.greek(0x0391), "阿尔法");
  EXPECT_FALSE(Lang::kEn.greek(0x00B5));  // micro sign
  EXPECT_FALSE(Lang::kEn.greek(0x03A2));  // unassigned
  EXPECT_EQ(Lang::kEs.special_chars().dash, "guion");
  EXPECT_EQ(Lang::kEs.special_chars().underscore, "guion bajo");
  const SpecialChars& de = Lang::kDe.special_chars();
  EXPECT_EQ(de.at, "ät");
  // The word for @ is left out because it starts with a small non-ASCII letter. The test looks at
  // the first byte only, which is enough for ASCII capitals.
  for (auto w : {de.plus, de.equals, de.colon, de.slash, de.dash, de.dot, de.underscore})
    EXPECT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
  EXPECT_EQ(Lang::kDe.square_word(), std::nullopt);
  EXPECT_EQ(Lang::kEn.cube_word(), "cubed");
  EXPECT_EQ(Lang::kKo.power_template(), "{}제곱");
  EXPECT_TRUE(Lang::kHi.star_total_first());
  EXPECT_FALSE(Lang::kZh.star_total_first());
  for (Lang l : Lang::all()) {
    // Spells out the languages by name as a cross-check on the bit mask that half_star() uses.
    const bool point = l == Lang::kEn || l == Lang::kAr || l == Lang::kHi || l == Lang::kKo ||
                       l == Lang::kJa || l == Lang::kZh;
    EXPECT_EQ(l.half_star(), point ? "{}.5" : "{},5") << l.code();
  }
}

TEST(Lang, FoldKeepsTheLanguagesOwnLetters) {
  struct Case {
    Lang lang;
    char32_t c;
    std::optional<char32_t> want;
  };
  // Most rows pair one letter in a language that keeps it with the same letter in one that folds
  // it. U+0141 gives none even in English: its stroke is not a combining mark, so it has no
  // decomposition and no table entry.
  const Case cases[] = {
      {Lang::kEn, 0x017A, U'z'},         {Lang::kPl, 0x017A, std::nullopt},  // ź
      {Lang::kIt, 0x00EC, std::nullopt}, {Lang::kEs, 0x00EC, U'i'},          // ì
      {Lang::kTr, 0x015F, std::nullopt}, {Lang::kDe, 0x015F, U's'},          // ş
      {Lang::kTr, 0x0130, std::nullopt}, {Lang::kEn, 0x0130, U'I'},          // İ
      {Lang::kPl, 0x0107, std::nullopt}, {Lang::kIt, 0x0107, U'c'},          // ć
      {Lang::kEn, 0x0218, U'S'},         {Lang::kEn, 0x0141, std::nullopt},  // Ș Ł
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.lang.fold(c.c), c.want) << c.lang.code() << " U+" << std::hex << static_cast<uint32_t>(c.c);
  // Five of these are common Latin-1 letters left out of the accent table, and U+00CB lies just
  // below its range, so no language folds them.
  for (Lang l : Lang::all())
    for (char32_t c : {0xE9, 0xE4, 0xF1, 0xE7, 0xE5, 0xCB}) EXPECT_FALSE(l.fold(c));
}

// The accent table is every letter from U+00CC to U+1EF9 that decomposes to
// one ASCII letter and combining marks, without 35 common Latin-1 letters.
TEST(Lang, AccentTableFollowsDecomposition) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  ASSERT_TRUE(U_SUCCESS(err));
  const std::u32string common = U"ÍÎÏÑÓÔÕÖÙÚÛÜàáâãäåçèéêëíîïñóôõöùúûü";
  ASSERT_EQ(common.size(), 35u);
  int pairs = 0;
  // Runs from 0 to a little past U+1EF9, so entries outside the intended range are caught too.
  for (char32_t c = 0; c <= 0x1F00; ++c) {
    std::optional<char32_t> want;
    if (c >= 0xCC && c <= 0x1EF9 && common.find(c) == std::u32string::npos) {
      icu::UnicodeString d;
      nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), d, err);
      const UChar32 base = d.char32At(0);
      // At least two code points are required, so a plain letter or one without a decomposition
      // does not count.
      bool marks = d.countChar32() >= 2 && base < 0x80 && u_isalpha(base);
      // Starts after the base letter; a single code point that is not a mark rules the character
      // out. U+01D5 passes with two marks after its U.
      for (int32_t i = d.moveIndex32(0, 1); marks && i < d.length(); i = d.moveIndex32(i, 1))
        marks = U_GET_GC_MASK(d.char32At(i)) & U_GC_M_MASK;
      if (marks) want = static_cast<char32_t>(base);
    }
    // The bool adds 0 or 1; the sum must equal kAccentCount, the declared size of the table.
    pairs += want.has_value();
    ASSERT_EQ(unaccented(c), want) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(pairs, 442);
  EXPECT_EQ(unaccented(0x00CB), std::nullopt);
  EXPECT_EQ(unaccented(0x00CC), U'I');
  EXPECT_EQ(unaccented(0x01D5), U'U');
  EXPECT_EQ(unaccented(0x1E96), U'h');
}

}  // namespace
}  // namespace vask::preprocess

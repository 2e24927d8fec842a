/*
 * Checks the character pass on its own, then the whole normaliser with no word pass switched on.
 * Most tests walk a table of input and expected text, with the language in the row or supplied by
 * a loop over all languages. One test instead builds its expected strings from the accessors of
 * Lang, so it pins where a word goes and in which form, not its wording. The remaining tests cover
 * the Korean particle, the default settings and the language warning. No test depends on another
 * having run.
 */
#include "vask/src/preprocess/normalize.h"

#include <gtest/gtest.h>

#include "vask/src/preprocess/unicode.h"

namespace vask::preprocess {
namespace {

// Puts a into the first "{}" of the template and b into the next one. The template must hold at
// least one "{}": with none, find returns npos and replace throws std::out_of_range.
std::string fill(std::string_view tmpl, std::string_view a, std::string_view b = {}) {
  std::string s(tmpl);
  s.replace(s.find("{}"), 2, a);
  // A template with a single placeholder ignores b. With two placeholders and b left out, the
  // second is replaced by nothing.
  if (auto i = s.find("{}"); i != std::string::npos) s.replace(i, 2, b);
  return s;
}

// One table row, used for the character pass and for the full pipeline alike.
struct Case {
  const char* in;
  Lang lang;
  const char* want;
};

// What the character pass hands to the word stage.
TEST(NormalizeCharacters, Examples) {
  // Neighbouring rows often mark the edge of a rule. "5 € net" joins the sign to its number, but
  // "5 €3", where a digit follows, keeps the space; "1°" and "-1 °F" take the singular, "1.1°" the
  // plural. The literal with \x01 is cut into pieces because a hex escape swallows every hex digit
  // after it, so "\x01c" would be one character. In "bad\xFF\xC3(" each bad byte gives its own
  // U+FFFD, and the bracket after the cut-off lead byte still becomes a comma.
  const Case cases[] = {
      {"  Hello   world \n", Lang::kEn, "Hello world"},
      {"a (b) c", Lang::kEn, "a, b, c"},
      {"x; y", Lang::kEn, "x, y"},
      {"Note: yes", Lang::kEn, "Note, yes"},
      {"10:30", Lang::kEn, "10:30"},
      {":x", Lang::kEn, ", x"},
      {"5 €", Lang::kEn, "5€"},
      {"5 € net", Lang::kEn, "5€ net"},
      {"€5", Lang::kEn, "€5"},
      {"5 €3", Lang::kEn, "5 €3"},
      {"*5", Lang::kEn, "star 5"},
      {"a*b", Lang::kEn, "a b"},
      {"a *b", Lang::kEn, "a b"},
      {"~5", Lang::kEn, "about 5"},
      {"~x", Lang::kEn, "~x"},
      {"±2", Lang::kEn, "plus or minus 2"},
      {"I \u2764\uFE0F NY", Lang::kEn, "I love NY"},
      {"I\u2665NY", Lang::kEn, "I love NY"},
      {"α + β", Lang::kEn, "alpha + beta"},
      {"β", Lang::kDe, "Beta"},
      {"x ≤ 3", Lang::kEn, "x less than or equal to 3"},
      {"√2", Lang::kEn, "square root of 2"},
      {"Ștefan", Lang::kEn, "Stefan"},
      {"Łódź", Lang::kEn, "Łódz"},
      {"Łódź", Lang::kPl, "Łódź"},
      {"H₂O", Lang::kEn, "H2O"},
      {"xᵢ ₐₜ", Lang::kEn, "xi at"},
      {"m²", Lang::kEn, "m squared"},
      {"²", Lang::kEn, "2"},
      {"x ²", Lang::kEn, "x 2"},
      {"(a+b)³", Lang::kEn, ", a+b, cubed"},
      {"m²", Lang::kDe, "m hoch 2"},
      {"10⁻³", Lang::kEn, "10 to the power of -3"},
      {"2ⁿ⁺¹", Lang::kEn, "2 to the power of n+1"},
      {"20°C", Lang::kEn, "20 degrees Celsius"},
      {"1°", Lang::kEn, "1 degree"},
      {"21°", Lang::kEn, "21 degrees"},
      {"1.1°", Lang::kEn, "1.1 degrees"},
      {"°", Lang::kEn, "degrees"},
      {"-1 °F", Lang::kEn, "-1 degree Fahrenheit"},
      {"5°Cx", Lang::kEn, "5 degrees Cx"},
      {"5°C.", Lang::kEn, "5 degrees Celsius."},
      {"N° 5", Lang::kEn, "Number 5"},
      {"No. n° 3", Lang::kEn, "No. number 3"},
      {"n.º 4", Lang::kEs, "número 4"},
      {"in° 5", Lang::kEn, "in degrees 5"},
      {"5º", Lang::kEn, "5º"},
      {"★★★☆☆", Lang::kEn, "3 out of 5 stars"},
      {"★★★★★", Lang::kEn, "5 stars"},
      {"☆☆", Lang::kEn, "0 out of 2 stars"},
      {"★★★½☆", Lang::kEn, "3.5 out of 5 stars"},
      {"★½☆☆☆ ok", Lang::kEn, "1.5 out of 5 stars ok"},
      {"★★★½☆", Lang::kFr, "3,5 étoiles sur 5"},
      {"★★★½", Lang::kDe, "3,5 Sterne"},
      {"★★☆", Lang::kKo, "3개 중 별 2개"},
      {"Wait…", Lang::kEn, "Wait."},
      {"text🙂more", Lang::kEn, "text more"},
      {"a\u200Db\x01" "c\x7F" "d", Lang::kEn, "a b c d"},
      {"[x] {y} a–b • c → d", Lang::kEn, "x y a b c d"},
      {"\u201Cquoted\u201D \u2018single\u2019 \u2039x\u203A", Lang::kEn,
       "\"quoted\" 'single' \"x\""},
      {"a\u2011b", Lang::kEn, "a-b"},
      {"1 000 000", Lang::kFr, "1000000"},
      {"12 345 habitants", Lang::kFr, "12345 habitants"},
      {"123 456", Lang::kFr, "123456"},
      {"123 456 789", Lang::kFr, "123 456 789"},
      {" 123 456 789", Lang::kFr, "123 456 789"},
      {" 1 000", Lang::kFr, "1000"},
      {"2 1234", Lang::kFr, "2 1234"},
      {"1\u00A0000\u202F000", Lang::kFr, "1000000"},
      {"0 123", Lang::kFr, "0 123"},
      {"ab 12 345", Lang::kFr, "ab 12345"},
      {"1 000 000", Lang::kEn, "1 000 000"},
      {"R$ 100", Lang::kPt, "R$100"},
      {"R$ 10-20", Lang::kPt, "R$ 10-20"},
      {"R$ 100", Lang::kEs, "R$ 100"},
      {"x = 5", Lang::kKo, "x는 5"},
      {"7 = y", Lang::kKo, "7은 y"},
      {"값 = 3", Lang::kKo, "값은 3"},
      {"= 3", Lang::kKo, "는 3"},
      {"5‰", Lang::kZh, "千分之5"},
      {"2.5‰", Lang::kZh, "千分之2.5"},
      {"x‰", Lang::kZh, "x 千分之"},
      {"5‰", Lang::kEn, "5 per mille"},
      {"a = b", Lang::kEn, "a equals b"},
      {"bad\xFF\xC3(", Lang::kEn, "bad\uFFFD\uFFFD,"},
      {"-.5 and 5-.5", Lang::kEn, "-.5 and 5-.5"},
      {"x = -,5", Lang::kDe, "x Gleich -,5"},
      {"wait -.", Lang::kEn, "wait."},
  };
  // The input and language code are streamed into the message, since a failing row could not
  // otherwise be told from its neighbours.
  for (const Case& c : cases)
    EXPECT_EQ(normalize_characters(c.in, c.lang), c.want) << c.in << " / " << c.lang.code();
}

// Rules whose result does not depend on the language, in every language.
TEST(NormalizeCharacters, LanguageIndependentRules) {
  // Rows belong here only if no language speaks a word for them or treats their letters
  // differently. "Łódź" could not be one: Polish keeps the "ź" that English folds to "z".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {" \t\n\u3000 ", ""},
      {"  Hello   world \n", "Hello world"},
      {"a (b) c", "a, b, c"},
      {"10:30", "10:30"},
      {"5 €", "5€"},
      {"Café Müller", "Café Müller"},
      {"H₂O", "H2O"},
      {"²", "2"},
      {"Wait…", "Wait."},
      {"text🙂more", "text more"},
      {"\u00ABoui\u00BB", "\"oui\""},
      {"Ǖber", "Uber"},
  };
  for (Lang l : Lang::all())
    for (const auto& [in, want] : cases)
      EXPECT_EQ(normalize_characters(in, l), want) << in << " / " << l.code();
}

// The words each language speaks for signs, ratings and powers.
TEST(NormalizeCharacters, SpokenWordsInEveryLanguage) {
  // A language added to Lang::all() is tested here without further edits, provided its accessors
  // supply the words used below.
  for (Lang l : Lang::all()) {
    SCOPED_TRACE(std::string(l.code()));
    EXPECT_EQ(normalize_characters("±2", l), std::string(l.plus_minus()) + " 2");
    EXPECT_EQ(normalize_characters("~5", l), std::string(l.about()) + " 5");
    EXPECT_EQ(normalize_characters("*5", l), std::string(l.star()) + " 5");
    EXPECT_EQ(normalize_characters("I ❤ U", l), "I " + std::string(l.love()) + " U");
    // The result of symbol() is dereferenced unchecked, so each language needs an entry for
    // U+2260, and likewise for U+03C9 and U+2030 below.
    EXPECT_EQ(normalize_characters("x ≠ y", l), "x " + std::string(*l.symbol(0x2260)) + " y");
    EXPECT_EQ(normalize_characters("ω", l), *l.greek(0x3C9));
    // The argument of degree() selects the plural: false for 1, true for 30.
    EXPECT_EQ(normalize_characters("1°", l), "1 " + std::string(l.degree(false)));
    EXPECT_EQ(normalize_characters("30 °C", l), "30 " + std::string(l.degree(true)) + " Celsius");
    // The capital N carries over to the spoken word, hence upper_first; a lower-case "n°" gives
    // "number" in English.
    EXPECT_EQ(normalize_characters("N° 5", l), upper_first(l.number_sign()) + " 5");
    // A language without a word of its own for the cube falls back to the general power template
    // filled with 3.
    EXPECT_EQ(normalize_characters("x³", l), "x " + std::string(l.cube_word().value_or(
                                                        fill(l.power_template(), "3"))));
    EXPECT_EQ(normalize_characters("x⁴", l), "x " + fill(l.power_template(), "4"));
    // With no empty star there is no total to speak, so the short template takes one number, as in
    // "4 stars".
    EXPECT_EQ(normalize_characters("★★★★", l), fill(l.star_short(), "4"));
    // The half-star template receives the count of full stars and adds the half itself: 3 becomes
    // "3.5" in English and "3,5" in French.
    const std::string half = fill(l.half_star(), "3");
    // Three full stars, one half and one empty make a total of 5. fill works by position, so
    // languages that name the total first, as Korean does in "3개 중 별 2개", need the arguments
    // swapped.
    EXPECT_EQ(normalize_characters("★★★½☆", l),
              l.star_total_first() ? fill(l.star_long(), "5", half)
                                   : fill(l.star_long(), half, "5"));
    // Korean speaks "=" as a topic particle attached to the word before it, so there is no space;
    // "a" takes "는".
    if (l == Lang::kKo) {
      EXPECT_EQ(normalize_characters("a = b", l), "a는 b");
    } else {
      EXPECT_EQ(normalize_characters("a = b", l),
                "a " + std::string(l.special_chars().equals) + " b");
    }
    // Chinese puts the per mille words before the number, so the number and sign change places.
    if (l == Lang::kZh) {
      EXPECT_EQ(normalize_characters("5‰", l), "千分之5");
    } else {
      EXPECT_EQ(normalize_characters("5‰", l), "5 " + std::string(*l.symbol(0x2030)));
    }
  }
}

// "값" ends in a consonant and "가" in a vowel, which decides between the two forms. "L" and "r"
// show that case does not matter, and "日" that a character outside Hangul takes "는".
TEST(Normalize, KoreanTopicParticle) {
  const std::pair<std::optional<char32_t>, const char*> cases[] = {
      {std::nullopt, "는"}, {U'값', "은"}, {U'가', "는"}, {U'0', "은"}, {U'2', "는"},
      {U'8', "은"},         {U'9', "는"},  {U'L', "은"}, {U'r', "은"}, {U'x', "는"},
      {U'.', "는"},         {U'日', "는"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(korean_topic_particle(c), want);
}

// The whole pipeline with no word passes: the fallback and the finishing.
TEST(NormalizeText, Finishing) {
  // A closing quotation mark is dropped at the end, but an apostrophe only after sentence
  // punctuation: "It ends.'" loses it, "rock n'" keeps it. Japanese text gains a final "。" unless
  // it already has one or nothing is left, as with a lone quotation mark.
  const Case cases[] = {
      {"", Lang::kEn, ""},
      {"   ", Lang::kEn, ""},
      {"He said \u201Chi\u201D", Lang::kEn, "He said \"hi"},
      {"\"\"", Lang::kEn, ""},
      {"It ends.'", Lang::kEn, "It ends."},
      {"rock n'", Lang::kEn, "rock n'"},
      {"'", Lang::kEn, "'"},
      {"Really?!'\"", Lang::kEn, "Really?!"},
      {"a+b and/or,", Lang::kEn, "a plus b and or,"},
      {"a+b", Lang::kIt, "a più b"},
      {"日本語です", Lang::kJa, "日 本 語 で す 。"},
      {"iPhone 15", Lang::kJa, "iPhone 15 。"},
      {"東京タワー。", Lang::kJa, "東 京 タ ワ ー 。"},
      {"ab cd", Lang::kJa, "ab cd 。"},
      {"\"", Lang::kJa, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_text(c.in, c.lang, 0), c.want) << c.in << " / " << c.lang.code();
}

// A const object without an initialiser compiles only while every field of Normalize has a
// default. 0x7F sets the low seven flags, which leaves phones, times and dates off.
TEST(Normalize, Defaults) {
  const Normalize def;
  EXPECT_EQ(def.lang, Lang::kEn);
  EXPECT_EQ(def.rewrites, 0x7Fu);
}

// The lists are named vectors because the method takes a span, which refers to the strings without
// owning them.
TEST(Normalize, LanguageWarning) {
  const Normalize en{0x7F, Lang::kEn};
  const std::vector<std::string> just_en = {"en"}, upper = {"EN"}, two = {"de", "fr"};
  EXPECT_EQ(en.language_warning(just_en), std::nullopt);
  EXPECT_EQ(en.language_warning({}), std::nullopt);
  // Codes are compared with case, so "EN" does not match "en", and the message repeats the list as
  // it was given.
  EXPECT_EQ(en.language_warning(upper),
            "text is normalized as en, but the model was trained for EN");
  EXPECT_EQ(en.language_warning(two),
            "text is normalized as en, but the model was trained for de, fr");
  // With no language set the list is not considered, even one that would draw a warning for
  // English.
  const Normalize none{0x7F, std::nullopt};
  EXPECT_EQ(none.language_warning(upper), std::nullopt);
}

}  // namespace
}  // namespace vask::preprocess

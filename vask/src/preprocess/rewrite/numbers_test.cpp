/*
 * Tests the number readers from the inside out: number_words, its behaviour on huge input, the
 * word pass, spell and digit_run, and finally normalize_text on whole sentences. Results are
 * turned into plain strings by the show overloads, so that one table type serves several functions
 * and a failure prints readable text.
 */
#include "vask/src/preprocess/rewrite/numbers.h"

#include <gtest/gtest.h>

#include <vector>

#include "vask/src/preprocess/normalize.h"

namespace vask::preprocess::rewrite::numbers {
namespace {

// "-" stands for no answer.
struct Case {
  const char* in;
  Lang lang;
  // For number_words this is the text, a "|" and the rest; for the other functions it is the bare
  // result.
  const char* want;
};

std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

// The bar fixes where the text ends and the rest begins: "5." must give "5|.", so a mark that
// slipped into the text would fail the case.
std::string show(const std::optional<NumberWords>& n) {
  return n ? n->text + "|" + std::string(n->rest) : "-";
}

TEST(NumberWords, ReadsNumbersPerLanguage) {
  // Several rows sit on both sides of a limit: 1899 and 2100 get scale words while 1999 and 2024
  // do not, and 999,999,999,999 is read while 1,000,000,000,000 is refused. The same text may also
  // differ by language: "1,5" is 15 in English and "1 virgule 5" in French.
  const Case cases[] = {
      // Small numbers and years stay digits; larger ones get scale words.
      {"0", Lang::kEn, "0|"},
      {"999", Lang::kEn, "999|"},
      {"1999", Lang::kEn, "1999|"},
      {"2024", Lang::kEn, "2024|"},
      {"1899", Lang::kEn, "1 thousand 899|"},
      {"2100", Lang::kEn, "2 thousand 100|"},
      {"1,234,567", Lang::kEn, "1 million 234 thousand 567|"},
      {"1,000", Lang::kEn, "1 thousand|"},
      {"1,001,000", Lang::kEn, "1 million 1 thousand|"},
      {"12,345,678,901", Lang::kEn, "12 billion 345 million 678 thousand 901|"},
      {"999,999,999,999", Lang::kEn, "999 billion 999 million 999 thousand 999|"},
      {"1,5", Lang::kEn, "15|"},
      {"3.14.", Lang::kEn, "3 point 14|."},
      {"3.05", Lang::kEn, "3 point 05|"},
      {"-5", Lang::kEn, "minus 5|"},
      {"-0.5", Lang::kEn, "minus 0 point 5|"},
      {"1,000,", Lang::kEn, "1 thousand|,"},  // a trailing separator goes to the rest
      {"5.", Lang::kEn, "5|."},
      {"1000000?!", Lang::kEn, "1 million|?!"},
      // French: no thousands separator, ',' before decimals.
      {"1000", Lang::kFr, "mille|"},
      {"2000000", Lang::kFr, "2 millions|"},
      {"1001000", Lang::kFr, "1 million mille|"},
      {"3000000000", Lang::kFr, "3 milliards|"},
      {"1,5", Lang::kFr, "1 virgule 5|"},
      {"-5", Lang::kFr, "moins 5|"},
      {"1.5", Lang::kFr, "-"},
      // German: '.' groups thousands only in threes.
      {"1.000", Lang::kDe, "ein Tausend|"},
      {"1.000.000", Lang::kDe, "eine Million|"},
      {"2.000.000.000", Lang::kDe, "2 Milliarden|"},
      {"1.000.000.000", Lang::kDe, "eine Milliarde|"},
      {"3,14", Lang::kDe, "3 Komma 14|"},
      {"1.000,5", Lang::kDe, "ein Tausend Komma 5|"},
      {"1.5", Lang::kDe, "-"},
      {"12.34", Lang::kDe, "-"},
      // A number at the end of a sentence reads like one inside it.
      {"1.000.", Lang::kDe, "ein Tausend|."},
      {"1.000,", Lang::kDe, "ein Tausend|,"},
      {"1.000.000!", Lang::kDe, "eine Million|!"},
      {"1.000.", Lang::kEs, "mil|."},
      {"3.000.000.", Lang::kPt, "3 milhões|."},
      // Spanish and Portuguese.
      {"1.000", Lang::kEs, "mil|"},
      {"2.500", Lang::kEs, "2 mil 500|"},
      {"1.000.000", Lang::kEs, "1 millón|"},
      {"1.000.000.000", Lang::kEs, "1 mil millones|"},
      {"3.000.000.000", Lang::kEs, "3 mil millones|"},
      {"-2,5", Lang::kEs, "menos 2 coma 5|"},
      {"1.000.000", Lang::kPt, "1 milhão|"},
      {"3.000.000", Lang::kPt, "3 milhões|"},
      {"1,25", Lang::kPt, "1 v\u00EDrgula 25|"},
      // Not numbers.
      {"", Lang::kEn, "-"},
      {"-", Lang::kEn, "-"},
      {"05", Lang::kEn, "-"},
      {"00", Lang::kEn, "-"},
      {"5x", Lang::kEn, "-"},
      {"5$", Lang::kEn, "-"},
      {"x5", Lang::kEn, "-"},
      {".5", Lang::kEn, "-"},
      {"1,000,000,000,000", Lang::kEn, "-"},
      {"99999999999999999999", Lang::kEn, "-"},
      {"5 000", Lang::kFr, "-"},
  };
  // The language is printed as well, because inputs such as "1.000" appear under more than one.
  for (const Case& c : cases)
    EXPECT_EQ(show(number_words(c.in, c.lang)), c.want) << c.in << " / " << c.lang.code();
}

// Digit strings of any length are refused without overflow.
TEST(NumberWords, AbsurdlyLongNumbersGiveNothing) {
  // Far more digits than a 64-bit integer can hold, so the reader has to give up during the scan
  // and not after it.
  const std::string nines(5000, '9');
  // Builds "1,000,000..." with 2000 groups, so that the value limit is also reached when
  // separators lie between the digits.
  const std::string grouped = [] {
    std::string s = "1";
    for (int i = 0; i < 2000; ++i) s += ",000";
    return s;
  }();
  for (Lang l : {Lang::kEn, Lang::kFr, Lang::kDe, Lang::kEs, Lang::kPt}) {
    // Comparing with nullopt needs no equality operator on NumberWords.
    EXPECT_EQ(number_words(nines, l), std::nullopt) << l.code();
    EXPECT_EQ(number_words("-" + nines, l), std::nullopt) << l.code();
    // The comma is a thousands separator in English and the decimal mark in the other four; the
    // integer part is too large either way.
    EXPECT_EQ(number_words("1" + std::string(4000, '0') + ",5", l), std::nullopt) << l.code();
    // Through the word pass, the suffix mark must not turn the refusal into an answer.
    EXPECT_EQ(numbers(nines + ".", l), std::nullopt) << l.code();
    // Reaches the hyphen branch, where the number in front of "-year" is refused and the whole
    // word gives none.
    EXPECT_EQ(numbers(nines + "-year", l), std::nullopt) << l.code();
  }
  EXPECT_EQ(number_words(grouped, Lang::kEn), std::nullopt);
  // A fraction of any length is copied as written.
  const std::string pi = "3." + std::string(3000, '1');
  // The value limit applies to the integer part only, so 3000 decimals are still an answer.
  EXPECT_EQ(show(number_words(pi, Lang::kEn)), "3 point " + std::string(3000, '1') + "|");
  // Leading zeros are spelled, however many.
  const auto spelled = numbers("0" + std::string(999, '7'), Lang::kEn);
  // Stops the test here on none, since the next lines dereference the result.
  ASSERT_TRUE(spelled.has_value());
  // "zero" is 4 characters and each " seven" is 6 with its space: 4 + 5994 = 5998.
  EXPECT_EQ(spelled->size(), 4 + 999 * 6);
  EXPECT_TRUE(spelled->starts_with("zero seven seven"));
}

TEST(NumbersPass, Words) {
  // "999" and "5-year" come back looking the same but are answers, unlike the "-" rows. Among the
  // refused ranges, "20-10" and "10-10" do not rise, "05-10" has a leading zero, and "2100-2200"
  // lies outside the accepted years.
  const Case cases[] = {
      // Leading zeros are spelled.
      {"007", Lang::kEn, "zero zero seven"},
      {"05.", Lang::kEn, "zero five."},
      {"00", Lang::kDe, "null null"},
      {"0", Lang::kEn, "0"},
      {"999", Lang::kEn, "999"},
      {"1,000,000.", Lang::kEn, "1 million."},
      // Ranges.
      {"10-20", Lang::kEn, "10 to 20"},
      {"10-20.", Lang::kEn, "10 to 20."},
      {"10-20", Lang::kFr, "10 \u00E0 20"},
      {"10-20", Lang::kEs, "10 a 20"},
      {"1-3", Lang::kDe, "1 bis 3"},
      {"1990-95", Lang::kEn, "1990 to 95"},
      {"1990-2000", Lang::kEn, "1990 to 2000"},
      {"2001-2010,", Lang::kPt, "2001 a 2010,"},
      {"20-10", Lang::kEn, "-"},
      {"10-10", Lang::kEn, "-"},
      {"05-10", Lang::kEn, "-"},
      {"1-3", Lang::kEn, "-"},
      {"1995-90", Lang::kEn, "-"},
      {"2100-2200", Lang::kEn, "-"},
      {"1990-1980", Lang::kEn, "-"},
      {"1000-2000", Lang::kEn, "1000 to 2000"},
      {"3000-4000", Lang::kEn, "-"},  // no year; a plain side has at most 3 digits
      // Spanish ordinals.
      {"1er", Lang::kEs, "primer"},
      {"3.er,", Lang::kEs, "tercer,"},
      {"1.er", Lang::kEs, "primer"},
      {"2er", Lang::kEs, "-"},
      {"1er", Lang::kEn, "-"},
      // Numbers glued to a hyphenated word.
      {"1,000-year-old", Lang::kEn, "1 thousand-year-old"},
      {"5-year", Lang::kEn, "5-year"},
      {"1000-\u00E9l\u00E8ves", Lang::kFr, "mille-\u00E9l\u00E8ves"},
      {"5-", Lang::kEn, "-"},
      {"5-5x", Lang::kEn, "-"},
      {"5x-year", Lang::kEn, "-"},
      {"-year", Lang::kEn, "-"},
      // Words that are not numbers.
      {"", Lang::kEn, "-"},
      {"...", Lang::kEn, "-"},
      {"abc", Lang::kEn, "-"},
      {"$5", Lang::kEn, "-"},
      {"555-123-4567", Lang::kEn, "-"},
      {"12/25/2024", Lang::kEn, "-"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(numbers(c.in, c.lang)), c.want) << c.in << " / " << c.lang.code();
}

TEST(Spell, CharacterByCharacter) {
  // Empty text and "--" both give an empty string: spell has no way to refuse. Italian "42" comes
  // back as it is, because the language has no digit words here.
  const Case cases[] = {
      {"A1-B2", Lang::kEn, "A one B two"},
      {"", Lang::kEn, ""},
      {"--", Lang::kEn, ""},
      {"0123456789", Lang::kEn, "zero one two three four five six seven eight nine"},
      {"0123456789", Lang::kFr, "z\u00E9ro un deux trois quatre cinq six sept huit neuf"},
      {"0123456789", Lang::kDe, "null eins zwei drei vier f\u00FCnf sechs sieben acht neun"},
      {"0123456789", Lang::kEs, "cero uno dos tres cuatro cinco seis siete ocho nueve"},
      {"0123456789", Lang::kPt, "zero um dois tr\u00EAs quatro cinco seis sete oito nove"},
      {"\u00E91", Lang::kEn, "\u00E9 one"},
      {"42", Lang::kIt, "42"},
  };
  for (const Case& c : cases) EXPECT_EQ(spell(c.in, c.lang), c.want) << c.in;
}

TEST(DigitRun, Groups) {
  struct RunCase {
    std::vector<std::string_view> words;
    Lang lang;
    const char* want;  // "-" for none
    // How many leading words the run uses up, 0 when there is none. Trailing words such as "now"
    // must not be counted.
    size_t covered;
  };
  // The refusals fail for different reasons: "12 34" has neither a plus nor a leading zero, the
  // comma in "456," cuts its run to two groups, and an unfit first word such as "12a" or "ABC"
  // leaves no group at all.
  const RunCase cases[] = {
      {{"555", "123", "4567", "now"}, Lang::kEn,
       "five five five, one two three, four five six seven", 3},
      {{"+1", "555", "0100"}, Lang::kEn, "plus one, five five five, zero one zero zero", 3},
      {{"+49", "30"}, Lang::kDe, "Plus vier neun, drei null", 2},
      {{"+33", "1"}, Lang::kEs, "mas tres tres, uno", 2},
      {{"+33", "1"}, Lang::kPt, "mais tr\u00EAs tr\u00EAs, um", 2},
      {{"0171", "234"}, Lang::kEn, "zero one seven one, two three four", 2},
      {{"123", "456", "789."}, Lang::kEn, "one two three, four five six, seven eight nine.", 3},
      {{"A1B", "2C3", "4D5"}, Lang::kEn, "A one B, two C three, four D five", 3},
      {{"1", "2", "3"}, Lang::kEn, "one, two, three", 3},
      {{"2019", "2020", "1999", "7"}, Lang::kEn, "two zero one nine, two zero two zero, one nine "
       "nine nine, seven", 4},
      {{"12345678", "0"}, Lang::kEn, "one two three four five six seven eight, zero", 2},
      // Refused: nothing is consumed.
      {{"12", "34"}, Lang::kEn, "-", 0},
      {{"2019", "2020", "2021"}, Lang::kEn, "-", 0},
      {{"123", "456,", "789"}, Lang::kEn, "-", 0},
      {{"123456789", "0", "1"}, Lang::kEn, "-", 0},  // nine characters
      {{"ABC", "123", "456"}, Lang::kEn, "-", 0},    // no digit
      {{"12a", "0", "1"}, Lang::kEn, "-", 0},
      {{"+", "0", "1"}, Lang::kEn, "-", 0},
      {{"+1"}, Lang::kEn, "-", 0},
      {{"", "0", "1"}, Lang::kEn, "-", 0},
      {{}, Lang::kEn, "-", 0},
      {{"0", "1", "2"}, Lang::kIt, "-", 0},
  };
  for (const RunCase& c : cases) {
    const auto run = digit_run(c.words, c.lang);
    // Names the case by its first word; the empty list needs its own label because words[0] would
    // not exist.
    const std::string where = c.words.empty() ? "(none)" : std::string(c.words[0]);
    EXPECT_EQ(run ? run->text : "-", c.want) << where;
    // Checks the count apart from the text, since a caller that replaces the words relies on it.
    EXPECT_EQ(run ? run->words : 0, c.covered) << where;
  }
}

// The passes in the engine's word stage, from the raw text on.
TEST(Numbers, ThroughNormalizeText) {
  // These cases need more than one word or the text around it. French "12 345" is joined across
  // the space before it is read, giving "12 mille 345". "-4242." after "ending in" is read digit
  // by digit, while "-5" after "Temp" is a minus. Italian keeps its digits.
  const Case cases[] = {
      {"Call 555 123 4567 now.", Lang::kEn,
       "Call five five five, one two three, four five six seven now."},
      {"It has 1,234 pages, from 10-20.", Lang::kEn,
       "It has 1 thousand 234 pages, from 10 to 20."},
      {"card ending in -4242.", Lang::kEn, "card ending in four two four two."},
      {"3+4", Lang::kEn, "3 plus 4"},
      {"Das kostet 1.000.", Lang::kDe, "Das kostet ein Tausend."},
      {"Das kostet 1.000, oder?", Lang::kDe, "Das kostet ein Tausend, oder?"},
      {"12 345 habitants", Lang::kFr, "12 mille 345 habitants"},
      {"1 000 000", Lang::kFr, "1 million"},
      {"el 1er d\u00EDa", Lang::kEs, "el primer d\u00EDa"},
      {"Temp -5 today", Lang::kEn, "Temp minus 5 today"},
      {"Tel 0171 234", Lang::kIt, "Tel 0171 234"},
  };
  // Here the expected column is always real text: normalize_text returns a string even when
  // nothing changes, so "-" has no special meaning.
  for (const Case& c : cases)
    EXPECT_EQ(normalize_text(c.in, c.lang, kDefaultRewrites), c.want) << c.in;
  // Without the numbers flag the numbers stay as written.
  EXPECT_EQ(normalize_text("1,234 555 123 4567", Lang::kEn, kDefaultRewrites & ~kNumbers),
            "1,234 555 123 4567");
}

}  // namespace
}  // namespace vask::preprocess::rewrite::numbers

/*
 * Runs the currency pass on single words, then its helpers on their own, and last the whole text
 * normalization that joins amounts with neighbouring words. The tables pair each input with a
 * language and an expected text, and the helper tests reach cases that single words cannot, such
 * as a scale word given separately. Refusals are listed beside the accepted forms to mark where
 * each reading stops.
 */
#include "vask/src/preprocess/rewrite/currency.h"

#include <gtest/gtest.h>

#include "vask/src/preprocess/normalize.h"

namespace vask::preprocess::rewrite::currency {
namespace {

// "-" stands for no answer.
struct Case {
  const char* in;
  Lang lang;
  const char* want;
};

// Lets one string comparison cover both a text and a missing answer; no expected text in these
// tables is itself a lone "-".
std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

// Each row takes one path through currency. "$1,234.56!" loses its "!", splits at the full stop
// into "1,234" and "56", is read as "1 thousand 234 dollars and 56 cents", and gets the "!" back.
TEST(CurrencyPass, Words) {
  // Some rows pass from one reading to the next: "$1234,56.78" is no cents amount because its
  // first comma group has four digits, so the whole amount is read as a plain number. "$5.5" and
  // "$5.505" do the same because cents need exactly two digits. "5R$" in Portuguese matches "$" at
  // the end and leaves "5R", which is no number, and "US$5" has its symbol neither first nor last.
  const Case cases[] = {
      // Whole amounts, symbol in front or behind, suffix marks kept.
      {"$5", Lang::kEn, "5 dollars"},
      {"$1", Lang::kEn, "1 dollar"},
      {"5$", Lang::kEn, "5 dollars"},
      {"$5.", Lang::kEn, "5 dollars."},
      {"$1,234", Lang::kEn, "1 thousand 234 dollars"},
      {"1\u00A2", Lang::kEn, "1 cent"},
      {"5\u00A2", Lang::kEn, "5 cents"},
      {"5.50\u00A2", Lang::kEn, "5 point 50 cents"},
      {"\u00A5300", Lang::kEn, "300 yen"},
      // Cents (English and French only).
      {"$1.00,", Lang::kEn, "1 dollar,"},
      {"$3.00", Lang::kEn, "3 dollars"},
      {"\u20AC5.50", Lang::kEn, "5 euros and 50 cents"},
      {"\u00A31.50", Lang::kEn, "1 pound and 50 cents"},
      {"$0.05", Lang::kEn, "5 cents"},
      {"$0.01", Lang::kEn, "1 cents"},
      {"$1.01", Lang::kEn, "1 dollar and 1 cents"},
      {"$0.00", Lang::kEn, "0 dollars"},
      {"$1,234.56!", Lang::kEn, "1 thousand 234 dollars and 56 cents!"},
      {"$5.5", Lang::kEn, "5 point 5 dollars"},
      {"$5.505", Lang::kEn, "5 point 505 dollars"},
      {"$1234,56.78", Lang::kEn, "123 thousand 456 point 78 dollars"},
      {"5,50\u20AC", Lang::kFr, "5 euros et 50 centimes"},
      {"5,50$", Lang::kFr, "5 dollars et 50 cents"},
      {"0,05$", Lang::kFr, "5 cents"},
      {"1,00\u20AC", Lang::kFr, "1 euro"},
      {"5,50\u20AC", Lang::kDe, "5 Komma 50 Euro"},
      // English scale suffixes.
      {"$5k", Lang::kEn, "5 thousand dollars"},
      {"$5thousand", Lang::kEn, "5 thousand dollars"},
      {"$5m", Lang::kEn, "5 million dollars"},
      {"$5M", Lang::kEn, "5 million dollars"},
      {"$5bn", Lang::kEn, "5 billion dollars"},
      {"$5B.", Lang::kEn, "5 billion dollars."},
      {"\u00A33tn", Lang::kEn, "3 trillion pounds"},
      {"$1m", Lang::kEn, "1 million dollars"},
      {"$2.5bn", Lang::kEn, "2 point 5 billion dollars"},
      {"$5Bn", Lang::kEn, "-"},
      {"$m", Lang::kEn, "-"},
      {"$05m", Lang::kEn, "-"},  // the first matching suffix decides
      {"$5m", Lang::kFr, "-"},
      // Other languages.
      {"5\u20AC", Lang::kDe, "5 Euro"},
      {"$5", Lang::kDe, "5 Dollar"},
      {"\u00A35", Lang::kDe, "5 Pfund"},
      {"\u00A35", Lang::kFr, "5 livres"},
      {"$1", Lang::kEs, "1 d\u00F3lar"},
      {"\u00A510", Lang::kEs, "10 yenes"},
      {"\u00A55", Lang::kPt, "5 ienes"},
      {"R$10", Lang::kPt, "10 reais"},
      {"R$1", Lang::kPt, "1 real"},
      {"R$1.000.000", Lang::kPt, "1 milh\u00E3o de reais"},
      {"$1.000.000", Lang::kEs, "1 mill\u00F3n de d\u00F3lares"},
      {"2000000\u20AC", Lang::kFr, "2 millions d'euros"},
      {"R$10", Lang::kEn, "-"},
      {"5R$", Lang::kPt, "-"},
      // Minus signs.
      {"-$5", Lang::kEn, "minus 5 dollars"},
      {"-5$", Lang::kEn, "minus 5 dollars"},
      {"$-5", Lang::kEn, "minus 5 dollars"},
      {"-$5.", Lang::kEn, "minus 5 dollars."},
      {"-R$5", Lang::kPt, "menos 5 reais"},
      {"--$5", Lang::kEn, "-"},
      // Not amounts.
      {"$", Lang::kEn, "-"},
      {"\u20AC.", Lang::kEn, "-"},
      {"?!", Lang::kEn, "-"},
      {"", Lang::kEn, "-"},
      {"US$5", Lang::kEn, "-"},
      {"$5x", Lang::kEn, "-"},
      {"$.50", Lang::kEn, "-"},
      {"5", Lang::kEn, "-"},
      {"\u00A45", Lang::kEn, "-"},
      {"$99999999999999999999", Lang::kEn, "-"},
  };
  // The input and language are printed on failure, since several inputs appear under more than one
  // language.
  for (const Case& c : cases)
    EXPECT_EQ(show(currency(c.in, c.lang)), c.want) << c.in << " / " << c.lang.code();
  // Amounts of any length are refused without overflow.
  const std::string nines(3000, '9');
  // The four shapes put the long number on different paths: plain, with a scale suffix, with
  // cents, and with the symbol behind. The message shows only the first eight characters to keep
  // it readable.
  for (const std::string& w : {"$" + nines, "$" + nines + "k", "$" + nines + ".50", nines + "$"})
    EXPECT_EQ(currency(w, Lang::kEn), std::nullopt) << w.substr(0, 8);
  // The French form takes the cents path with a comma as separator.
  EXPECT_EQ(currency(nines + ",50\u20AC", Lang::kFr), std::nullopt);
}

TEST(SplitSymbol, FrontThenBack) {
  struct SplitCase {
    const char* word;
    Lang lang;
    // When this is false, the kind and amount of the row are fillers that the loop does not
    // compare.
    bool found;
    CurrencyKind kind;
    const char* amount;
  };
  const SplitCase cases[] = {
      {"$5", Lang::kEn, true, CurrencyKind::kDollar, "5"},
      {"5\u20AC", Lang::kEn, true, CurrencyKind::kEuro, "5"},
      {"\u00A3", Lang::kEn, true, CurrencyKind::kPound, ""},
      {"$5\u20AC", Lang::kEn, true, CurrencyKind::kDollar, "5\u20AC"},
      {"R$5", Lang::kPt, true, CurrencyKind::kReal, "5"},
      {"R$", Lang::kPt, true, CurrencyKind::kReal, ""},
      {"R$5", Lang::kEs, false, CurrencyKind::kDollar, ""},
      {"5R$", Lang::kPt, true, CurrencyKind::kDollar, "5R"},
      {"", Lang::kEn, false, CurrencyKind::kDollar, ""},
      {"a$b", Lang::kEn, false, CurrencyKind::kDollar, ""},
  };
  for (const SplitCase& c : cases) {
    // The amount is a view into the literal held by the table, so it stays valid for the checks
    // below.
    const auto split = split_symbol(c.word, c.lang);
    ASSERT_EQ(split.has_value(), c.found) << c.word;
    // A row without a symbol is finished here; reading the empty result would be undefined.
    if (!split) continue;
    EXPECT_EQ(split->kind, c.kind) << c.word;
    EXPECT_EQ(split->amount, c.amount) << c.word;
  }
}

// The scale word is taken as given and is not looked up in a table, so words of each language can
// be passed. The name is plural even after 1, as in "1 million dollars".
TEST(WithScale, PluralNameAndPrepositions) {
  struct ScaleCase {
    const char* number;
    const char* scale;
    CurrencyKind kind;
    Lang lang;
    const char* want;
  };
  // The preposition depends on the scale word and the language: "5 millones" takes "de" in Spanish
  // and "5 mil" does not. German and English rows have a plain space in every case.
  const ScaleCase cases[] = {
      {"5", "million", CurrencyKind::kDollar, Lang::kEn, "5 million dollars"},
      {"1", "million", CurrencyKind::kDollar, Lang::kEn, "1 million dollars"},
      {"2.5", "billion", CurrencyKind::kPound, Lang::kEn, "2 point 5 billion pounds"},
      {"1", "million", CurrencyKind::kEuro, Lang::kFr, "1 million d'euros"},
      {"1", "million", CurrencyKind::kDollar, Lang::kFr, "1 million de dollars"},
      {"1", "million", CurrencyKind::kYen, Lang::kFr, "1 million de yens"},
      {"3", "milliards", CurrencyKind::kEuro, Lang::kFr, "3 milliards d'euros"},
      {"5", "mille", CurrencyKind::kEuro, Lang::kFr, "5 mille euros"},
      {"5", "millones", CurrencyKind::kDollar, Lang::kEs, "5 millones de d\u00F3lares"},
      {"5", "mil", CurrencyKind::kDollar, Lang::kEs, "5 mil d\u00F3lares"},
      {"2", "bilh\u00F5es", CurrencyKind::kReal, Lang::kPt, "2 bilh\u00F5es de reais"},
      {"5", "Millionen", CurrencyKind::kEuro, Lang::kDe, "5 Millionen Euro"},
      {"5.", "million", CurrencyKind::kDollar, Lang::kEn, "-"},  // marks after the number
      {"x", "million", CurrencyKind::kDollar, Lang::kEn, "-"},
      {"", "million", CurrencyKind::kDollar, Lang::kEn, "-"},
  };
  for (const ScaleCase& c : cases)
    EXPECT_EQ(show(with_scale(c.number, c.scale, c.kind, c.lang)), c.want)
        << c.number << " " << c.scale << " / " << c.lang.code();
  // The preposition goes with a name that starts with a vowel, é included.
  EXPECT_EQ(with_name("2 millions", "\u00E9cus", Lang::kFr), "2 millions d'\u00E9cus");
  // The vowel test is case-sensitive, so a capital "E" gets "de" instead of "d'".
  EXPECT_EQ(with_name("2 millions", "Euro", Lang::kFr), "2 millions de Euro");
  EXPECT_EQ(with_name("2 million", "dollars", Lang::kEn), "2 million dollars");
}

// These sentences need more than one word at a time: "$5" and "million." become "5 million
// dollars.", with the stop moved behind the name. A symbol standing apart from its number, as in
// "R$ 100", is joined too.
TEST(Currency, ThroughNormalizeText) {
  const Case cases[] = {
      {"It costs $5 million.", Lang::kEn, "It costs 5 million dollars."},
      {"It costs $5 Million.", Lang::kEn, "It costs 5 dollars Million."},
      {"Price: 5 \u20AC net", Lang::kEn, "Price, 5 euros net"},
      {"R$ 100", Lang::kPt, "100 reais"},
      {"R$1 bi", Lang::kPt, "1 bilh\u00E3o de reais"},
      {"R$2 mi, ok", Lang::kPt, "2 milh\u00F5es de reais, ok"},
      {"\u20AC1 million", Lang::kFr, "1 million d'euros"},
      {"Il co\u00FBte 5,50 \u20AC.", Lang::kFr, "Il co\u00FBte 5 euros et 50 centimes."},
      {"$5 million", Lang::kIt, "$5 million"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_text(c.in, c.lang, kDefaultRewrites), c.want) << c.in;
}

}  // namespace
}  // namespace vask::preprocess::rewrite::currency

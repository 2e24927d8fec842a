/*
 * Tests the word stage with fakes in place of the engine's passes, so the checks are about order,
 * joining and spacing. The fakes wrap their input in text such as P0(...), W(...) or S(...), and
 * the fallback writes upper case, so an expected string shows which route a word took. The scale
 * words are an exception: they come from the real language tables. g_calls is shared by the fake
 * passes and grows with each call, so a test that reads it must clear it first.
 */
#include "vask/src/preprocess/rewrite/rewrite.h"

#include <gtest/gtest.h>

#include <vector>

namespace vask::preprocess::rewrite {
namespace {

// The passes called by the current test, in call order (bit numbers).
std::vector<int> g_calls;

// Pass number I answers "P<I>(<word>)" for the word "claim<I>" and for
// words of digits.
template <int I>
std::optional<std::string> fake_pass(std::string_view word, Lang) {
  // Recorded before answering, so passes that decline are in the list too.
  g_calls.push_back(I);
  const bool digits = !word.empty() && word.find_first_not_of("0123456789") == word.npos;
  // The I == 0 test leaves digits to pass 0 alone, so "42" with all flags set must stop after one
  // call.
  if (word == "claim" + std::to_string(I) || (I == 0 && digits))
    return "P" + std::to_string(I) + "(" + std::string(word) + ")";
  return std::nullopt;
}

std::optional<currency::SymbolSplit> fake_split_symbol(std::string_view word, Lang lang) {
  // The rest after the symbol is not checked: "$x" splits into the amount "x", which
  // fake_with_scale then declines.
  if (lang == Lang::kPt && word.starts_with("R$"))
    return currency::SymbolSplit{currency::CurrencyKind::kReal, word.substr(2)};
  if (word.starts_with("$"))
    return currency::SymbolSplit{currency::CurrencyKind::kDollar, word.substr(1)};
  return std::nullopt;
}

std::optional<std::string> fake_with_scale(std::string_view number, std::string_view scale,
                                           currency::CurrencyKind kind, Lang) {
  if (number.empty() || number.find_first_not_of("0123456789") != number.npos)
    return std::nullopt;
  // The kind is printed as its enumerator's number; the expected strings rely on 0 for kDollar and
  // 5 for kReal.
  return "W(" + std::string(number) + " " + std::string(scale) + " " +
         std::to_string(static_cast<int>(kind)) + ")";
}

std::optional<Joined> fake_digit_run(std::span<const std::string_view> words, Lang) {
  // Needs three words left and covers three, whatever the second and third are.
  if (words.size() >= 3 && words[0] == "555") return Joined{"RUN", 3};
  if (words.size() >= 1 && words[0] == "zero") return Joined{"BAD", 0};  // must be ignored
  return std::nullopt;
}

std::string fake_spell(std::string_view text, Lang) { return "S(" + std::string(text) + ")"; }

std::optional<Joined> fake_ranks(std::span<const std::string_view> words, Lang) {
  if (words.size() >= 2 && words[0] == "Lt" && words[1] == "Col")
    return Joined{"Lieutenant Colonel", 2};
  return std::nullopt;
}

// Each fake sits at the index it carries, so a number in g_calls equals a flag bit.
const PassTable kFakes{
    .word = {&fake_pass<0>, &fake_pass<1>, &fake_pass<2>, &fake_pass<3>, &fake_pass<4>,
             &fake_pass<5>, &fake_pass<6>, &fake_pass<7>, &fake_pass<8>, &fake_pass<9>},
    .split_symbol = &fake_split_symbol,
    .with_scale = &fake_with_scale,
    .digit_run = &fake_digit_run,
    .spell = &fake_spell,
    .ranks = &fake_ranks,
};

// The fallback: ASCII upper case, so that the words it made stand out.
std::string upper(std::string_view w) {
  // Digits, symbols and non-ASCII bytes pass through unchanged.
  std::string s(w);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string run(std::string_view text, Lang lang, uint32_t flags) {
  return rewrite_text(text, lang, flags, upper, kFakes);
}

TEST(SplitSuffix, Cases) {
  struct Case {
    const char* word;
    const char* body;
    const char* marks;
  };
  // A closing quote ends the walk even when a mark stands before it, and the ideographic full stop
  // does not count as a mark.
  const Case cases[] = {
      {"wow?!…", "wow", "?!…"}, {"...", "", "..."},       {"a.b", "a.b", ""},
      {"end.\"", "end.\"", ""}, {"", "", ""},             {"x:;,", "x", ":;,"},
      {"…", "", "…"},           {"a)", "a)", ""},         {"日本。", "日本。", ""},
  };
  for (const Case& c : cases) {
    const SplitWord s = split_suffix(c.word);
    EXPECT_EQ(s.body, c.body) << c.word;
    EXPECT_EQ(s.marks, c.marks) << c.word;
  }
  // The loop also visits the literal's terminating zero, which must not count as a mark; hence the
  // comparison with c != 0.
  for (char32_t c : U"!?.:,;…") EXPECT_EQ(is_suffix_mark(c), c != 0);
  EXPECT_FALSE(is_suffix_mark('"'));
  EXPECT_FALSE(is_suffix_mark('-'));
}

TEST(RewriteWord, TriesEnabledPassesInFlagOrder) {
  g_calls.clear();
  EXPECT_EQ(rewrite_word("claim5", Lang::kEn, 0x3FF, kFakes), "P5(claim5)");
  EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 2, 3, 4, 5}));

  g_calls.clear();
  // 0x020 is bit 5 and 0x004 is bit 2: with pass 5 off, the word runs through the eight others and
  // gets no answer.
  EXPECT_EQ(rewrite_word("claim5", Lang::kFr, 0x3FF & ~0x020u & ~0x004u, kFakes), std::nullopt);
  EXPECT_EQ(g_calls, (std::vector<int>{0, 1, 3, 4, 6, 7, 8, 9}));

  g_calls.clear();
  // kDates is 0x200, bit 9, so the last entry of the table is reached without calling the nine
  // before it.
  EXPECT_EQ(rewrite_word("claim9", Lang::kPt, kDates, kFakes), "P9(claim9)");
  EXPECT_EQ(g_calls, (std::vector<int>{9}));

  g_calls.clear();  // the first answer wins
  EXPECT_EQ(rewrite_word("42", Lang::kDe, 0x3FF, kFakes), "P0(42)");
  EXPECT_EQ(g_calls, (std::vector<int>{0}));

  g_calls.clear();
  // With no flag set, even pass 0 stays uncalled.
  EXPECT_EQ(rewrite_word("42", Lang::kEs, 0, kFakes), std::nullopt);
  EXPECT_TRUE(g_calls.empty());
}

TEST(RewriteWord, NoPassOutsideTheFiveLanguages) {
  for (Lang l : Lang::all()) {
    g_calls.clear();
    const auto answer = rewrite_word("42", l, 0x3FF, kFakes);
    // The answer and the call list are both compared, so calling a pass and dropping its answer
    // would fail too.
    EXPECT_EQ(answer.has_value(), l.rewrites_words()) << l.code();
    EXPECT_EQ(g_calls.empty(), !l.rewrites_words()) << l.code();
  }
}

// Where a join is refused, its words show up in capitals or in P0(...): "$5 Million" fails on
// case, "$5 millones" on the language's list, "$x million" on the amount. In "ends in 4242" the
// missing dash leaves the digits to pass 0. "zero" gets a digit run of zero words and so reaches
// the fallback. 0x7F turns on the first seven passes and with them all four joins; 0x3FF adds the
// last three passes.
TEST(RewriteText, WordsAndJoins) {
  struct Case {
    const char* in;
    Lang lang;
    uint32_t flags;
    const char* want;
  };
  const Case cases[] = {
      // Splitting: empty words stay, spacing survives.
      {"", Lang::kEn, 0, ""},
      {"a  b ", Lang::kEn, 0, "A  B "},
      {"a\tb", Lang::kEn, 0, "A\tB"},
      {"claim1 x", Lang::kEn, 0x3FF, "P1(claim1) X"},
      {"$5 million 7", Lang::kIt, 0x3FF, "$5 MILLION 7"},
      // Currency scale join.
      {"$5 million.", Lang::kEn, 0x7F, "W(5 million 0)."},
      {"$5 million", Lang::kEn, kCurrency, "W(5 million 0)"},
      {"$5 million.", Lang::kEn, kNumbers, "$5 MILLION."},
      {"$5 Million", Lang::kEn, 0x7F, "$5 MILLION"},
      {"5 million", Lang::kEn, 0x7F, "P0(5) MILLION"},
      {"$x million", Lang::kEn, 0x7F, "$X MILLION"},
      {"$5 Millionen!", Lang::kDe, 0x7F, "W(5 Millionen 0)!"},
      {"$5 millones", Lang::kEn, 0x7F, "$5 MILLONES"},
      {"$5", Lang::kEn, 0x7F, "$5"},
      {"R$1 bi", Lang::kPt, 0x7F, "W(1 bilhão 5)"},
      {"R$2 bi", Lang::kPt, 0x7F, "W(2 bilhões 5)"},
      {"R$2 mi,", Lang::kPt, 0x7F, "W(2 milhões 5),"},
      {"R$1 mi", Lang::kPt, 0x7F, "W(1 milhão 5)"},
      {"$1 bi", Lang::kEn, 0x7F, "$1 BI"},
      // Digit runs.
      {"call 555 123 4567 now", Lang::kEn, kNumbers, "CALL RUN NOW"},
      {"555 123 4567", Lang::kEn, 0x7F & ~kNumbers, "555 123 4567"},
      {"zero", Lang::kEn, kNumbers, "ZERO"},
      // Digits after ends, ended, ending in.
      {"card ending in -4242.", Lang::kEn, kNumbers, "CARD ENDING in S(4242)."},
      {"ENDING in -12", Lang::kFr, kNumbers, "ENDING in S(12)"},
      {"Ends in -A1-B", Lang::kEn, kNumbers, "ENDS in S(A1-B)"},
      {"ended in -0,", Lang::kEs, kNumbers, "ENDED in S(0),"},
      {"ends in 4242", Lang::kEn, kNumbers, "ENDS IN P0(4242)"},
      {"ends in -abc", Lang::kEn, kNumbers, "ENDS IN -ABC"},
      {"ends in -AB", Lang::kEn, kNumbers, "ENDS IN -AB"},
      {"ends in -", Lang::kEn, kNumbers, "ENDS IN -"},
      {"ends in", Lang::kEn, kNumbers, "ENDS IN"},
      {"ends In -1", Lang::kEn, kNumbers, "ENDS IN -1"},
      {"in -12", Lang::kEn, kNumbers, "IN -12"},
      {"ends in -12", Lang::kEn, 0x7F & ~kNumbers, "ENDS IN -12"},
      {"ending in -12", Lang::kIt, 0x3FF, "ENDING IN -12"},
      // Ranks.
      {"Lt Col Smith", Lang::kEn, kAbbreviations, "Lieutenant Colonel SMITH"},
      {"Lt Col", Lang::kEn, kNumbers, "LT COL"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.in, c.lang, c.flags), c.want) << c.in << " / " << c.lang.code();
}

// The previous item is judged after its own rewriting.
TEST(RewriteText, EndsRuleReadsTheRewrittenItem) {
  const PassTable table = [] {
    // Copies the fakes and replaces entry 5, the one that kAbbreviations switches on.
    PassTable t = kFakes;
    t.word[5] = [](std::string_view w, Lang) -> std::optional<std::string> {
      if (w == "finishing") return "ending";
      return std::nullopt;
    };
    return t;
  }();
  // kAbbreviations lets the pass turn "finishing" into "ending"; kNumbers then enables the join,
  // which would not fire on the source word.
  EXPECT_EQ(rewrite_text("finishing in -7", Lang::kEn, kNumbers | kAbbreviations, upper, table),
            "ending in S(7)");
}

}  // namespace
}  // namespace vask::preprocess::rewrite

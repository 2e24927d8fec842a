/*
 * Checks the reading of symbol tables and the rewriting of text at all four levels. The first test
 * uses two small tables written in place, so it needs no files, and also covers the two ways of
 * failing to load. The second reads the installed server tables and compares with recorded output.
 * Both run rows of one input and four expected strings.
 */
#include "Extension/speechd/punctuation.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

namespace quorrel::speechd {
namespace {

// Index i here goes with spoken[i] in the cases below, so both must keep the order none, some,
// most, all.
constexpr PunctuationLevel kLevels[] = {PunctuationLevel::none, PunctuationLevel::some, PunctuationLevel::most,
                                        PunctuationLevel::all};

// The rules of the tables, on tables of the test's own.
TEST(Punctuation, ReadsTheTablesAsTheServerDoes) {
  // One file's text, made of adjacent literals. It opens with a byte order mark and ends one line
  // with \r\n to cover both. ". sentence ending" stands in both sections: the first gives its
  // expression, the second what to say.
  const std::string first =
      "\xEF\xBB\xBF# a comment\n"
      "complexSymbols:\n"
      "# identifier\tregexp\n"
      ". sentence ending\t(?<=[^\\s.])\\.(?=\\s|$)\n"
      "\n"
      "symbols:\n"
      ". sentence ending\tdot\tall\talways\n"
      ".\tdot\tsome\n"
      "\\#\tnumber\tsome\n"
      "\\t\ttab\r\n"
      "!\t-\tmost\n"          // replacement and preserve from a later table
      "$\tdollar\tall\tnorep\t# a name\n"
      "...\tdot dot dot\tall\talways\n"
      "?\t-\n";               // no replacement anywhere: dropped
  // Passed second, so it can only fill gaps: "!" ends as "bang", level most, always preserved. "#"
  // keeps "number" and some, and since neither table gives it a preserve, it gets never.
  const std::string second =
      "symbols:\n"
      "!\tbang\tall\talways\n"  // the replacement is taken; the level stays most
      "#\thash\tnone\n"         // already defined
      "%\tpercent\n";           // level all, preserve never
  const auto p = Punctuation::fromTables({first, second});
  // ASSERT and not EXPECT, because the code below dereferences `p`.
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    std::string text;
    std::array<std::string, 4> spoken;  // none, some, most, all
  };
  // In "e.g." the first dot is the simple symbol, a space at none and " dot " from some on, while
  // the last matches the complex one and stays ".". In "b...?" three dots are too few for a
  // repeat, so the symbol "..." is taken; "...." is a repeat of "." and is read from some on,
  // although "..." itself is only read at all. "?" has no replacement and is copied.
  const Case cases[] = {
      {"A #1. B", {"A  1. B", "A  number 1. B", "A  number 1. B", "A  number 1 dot. B"}},
      {"e.g.", {"e g.", "e dot g.", "e dot g.", "e dot g dot."}},
      {"Hi! 5%", {"Hi! 5 ", "Hi! 5 ", "Hi bang! 5 ", "Hi bang! 5 percent "}},
      {"$5 $", {"$5 $", "$5 $", "$5 $", " dollar 5  dollar "}},
      {"a\tb...?", {"a b...?", "a b...?", "a b...?", "a tab b dot dot dot...?"}},
      {"!!!! and ....", {"  and  ", "  and  4 dot ", " 4 bang  and  4 dot ", " 4 bang  and  4 dot "}},
      {"end   ", {"end", "end", "end", "end"}},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 ok", {"caf\xC3\xA9 \xF0\x9F\x98\x80 ok", "caf\xC3\xA9 \xF0\x9F\x98\x80 ok",
                                          "caf\xC3\xA9 \xF0\x9F\x98\x80 ok", "caf\xC3\xA9 \xF0\x9F\x98\x80 ok"}},
  };
  for (const Case& c : cases) {
    // The text and the level's index are streamed so that a failure names its row and column.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p->spoken(c.text, kLevels[i]), c.spoken[i]) << c.text << " " << i;
  }

  // "bad" needs its line under "symbols:" too. Without a replacement fromTables would leave the
  // expression out, and the unclosed parenthesis would never reach the compiler.
  const auto broken = Punctuation::fromTables({"complexSymbols:\nbad\t(unclosed\nsymbols:\nbad\tx\n"});
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("do not compile"), std::string::npos) << broken.error();
  const auto missing = Punctuation::load("/nonexistent");
  ASSERT_FALSE(missing.ok());
  // The message names the English symbols.dic, as that is the first file load tries and the one it
  // can't do without.
  EXPECT_NE(missing.error().find("/nonexistent/en/symbols.dic"), std::string::npos) << missing.error();
}

// With the server's own English tables, the text comes out as the server
// itself sends it to a module for a message in English (its output for
// these texts, recorded from speech-dispatcher 0.11.4 with the language
// "en"; the server first normalises the text to NFKC, as it also does for
// the text it leaves to the module, so the inputs here are normalised).
TEST(Punctuation, TheServersTablesReadATextAsTheServerReadsItForEnglish) {
  // Without the installed tables there is nothing to compare with, so the test is skipped and does
  // not fail.
  if (!std::filesystem::exists(std::filesystem::path(Punctuation::kServerTables) / "en/symbols.dic")) {
    GTEST_SKIP() << "speech-dispatcher's symbol tables are not installed (scripts/setup.sh installs them)";
  }
  const auto p = Punctuation::load(Punctuation::kServerTables);
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    std::string text;
    std::array<std::string, 4> spoken;  // none, some, most, all
  };
  // The wording comes from the tables, so spellings such as "graav" and "tilda" have to stay as
  // they are. Double spaces are expected too: at none "Hello!!!! Stop" turns the repeat into one
  // space and keeps the space after it, and in "Multi\r\nline" the \r and the \n give one space
  // each.
  const Case cases[] = {
      {"Wait, what?! (Yes) -- #1 @home; $5 & 50% off... ok.",
       {"Wait, what ! (Yes)     1  home; $5   50  off... ok.",
        "Wait, what ! (Yes)     number 1  at home; $5  and  50 percent  off... ok.",
        "Wait, what !  left paren(Yes right paren)  dash  dash   number 1  at home semi; $5  and  50 percent  off... ok.",
        "Wait comma, what question  bang!  left paren(Yes right paren)  dash  dash   number 1  at home semi;  dollar 5  and  50 percent  off dot dot dot... ok dot."}},
      {"Hello!!!! Stop.... now---- yes",
       {"Hello  Stop  now  yes",
        "Hello  Stop 4 dot  now  yes",
        "Hello  Stop 4 dot  now 4 dash  yes",
        "Hello 4 bang  Stop 4 dot  now 4 dash  yes"}},
      {"Price: -5 and 3.14; e.g. it's x's \"quoted\" text.",
       {"Price:  minus 5 and 3 .14; e g. it's x's  quoted  text.",
        "Price:  minus 5 and 3 .14; e dot g. it's x's  quoted  text.",
        "Price colon:  minus 5 and 3 .14 semi; e dot g. it's x's  quote quoted quote  text.",
        "Price colon:  minus 5 and 3 .14 semi; e dot g dot. it tick s x tick s  quote quoted quote  text dot."}},
      {"Trailing spaces here   ",
       {"Trailing spaces here",
        "Trailing spaces here",
        "Trailing spaces here",
        "Trailing spaces here"}},
      {"Emoji 😀 and ★ star, → arrow; 1⁄2 cup © 2020 TM",
       {"Emoji  grinning face  and ★ star,   arrow; 1 2 cup   2020 TM",
        "Emoji  grinning face  and ★ star,  right arrow  arrow; 1 divided by 2 cup  copyright  2020 TM",
        "Emoji  grinning face  and ★ star,  right arrow  arrow semi; 1 divided by 2 cup  copyright  2020 TM",
        "Emoji  grinning face  and ★ star comma,  right arrow  arrow semi; 1 divided by 2 cup  copyright  2020 TM"}},
      {"a_b c*d e/f g\\h i^j k`l m{n}o p|q r~s [t] <u> =v +w",
       {"a b c d e f g h i j k l m n o p q r s  t   u   v  w",
        "a b c star d e slash f g h i j k l m n o p q r s  t   less u greater   equals v  plus w",
        "a line b c star d e slash f g backslash h i caret j k graav l m left brace n right brace o p bar q r tilda s  left bracket t right bracket   less u greater   equals v  plus w",
        "a line b c star d e slash f g backslash h i caret j k graav l m left brace n right brace o p bar q r tilda s  left bracket t right bracket   less u greater   equals v  plus w"}},
      {"Multi\r\nline. text: here\ttab",
       {"Multi  line. text: here tab",
        "Multi  line. text: here tab",
        "Multi  line. text colon: here tab",
        "Multi  line dot. text colon: here tab tab"}},
      {"“Quoted” ‘single’ – en — em ... ellipsis",
       {" Quoted   single’ – en   em ... ellipsis",
        " Quoted   single’ – en   em ... ellipsis",
        " left quote Quoted right quote   left tick single’  en dash– en  em dash  em ... ellipsis",
        " left quote Quoted right quote   left tick single tick   en dash– en  em dash  em  dot dot dot... ellipsis"}},
      {"Sentence. Another! Third? Done:",
       {"Sentence. Another! Third? Done:",
        "Sentence. Another! Third? Done:",
        "Sentence. Another! Third? Done colon:",
        "Sentence dot. Another bang! Third question? Done colon:"}},
      {"x<y & a>b",
       {"x y   a b",
        "x less y  and  a greater b",
        "x less y  and  a greater b",
        "x less y  and  a greater b"}},
  };
  // Exact comparison, spaces included, so a change in how spoken pads a symbol shows up in many
  // rows at once.
  for (const Case& c : cases) {
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p->spoken(c.text, kLevels[i]), c.spoken[i]) << c.text << " " << i;
  }
}

}  // namespace
}  // namespace quorrel::speechd

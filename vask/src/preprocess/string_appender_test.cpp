/*
 * Runs short scripts of appender calls and compares the complete resulting text, then checks the
 * two queries about digits at the end of the text. Each test walks a table of rows, and each row
 * starts from a fresh, empty StringAppender, so rows can be added or reordered freely. Input
 * passes through push_str(), which applies the clean-up of push() character by character, so the
 * text a query sees can differ from the literal in a row that has a comma or full stop.
 */
#include "vask/src/preprocess/string_appender.h"

#include <gtest/gtest.h>

#include <functional>

namespace vask::preprocess {
namespace {

// One script. `want` is the entire text as UTF-8, so a missing or doubled space at either end
// fails the row.
struct Case {
  const char* name;
  std::function<void(StringAppender&)> ops;
  std::string want;
};

// Two rows show the order of the clean-up. For "(word) ," the inner comma already drops the space
// and the bracket, giving "(word,"; the second comma then removes the first and takes its place.
// For "5$ " the space goes first, which leaves the '$' right after a digit, so it stays; in "x $"
// it follows a space and is removed.
TEST(StringAppender, WritesAndCleansUp) {
  const Case cases[] = {
      {"spoken on empty has no leading space", [](auto& a) { a.push_spoken("word"); },
       "word "},
      {"two spoken words", [](auto& a) { a.push_spoken("a"); a.push_spoken("b"); }, "a b "},
      {"spoken after a word", [](auto& a) { a.push_str("x"); a.push_spoken("y"); }, "x y "},
      {"spoken full stop eats its separator",
       [](auto& a) { a.push_str("word"); a.push_spoken("."); }, "word. "},
      {"empty spoken only separates", [](auto& a) { a.push_str("w"); a.push_spoken(""); },
       "w "},
      {"empty spoken on empty text", [](auto& a) { a.push_spoken(""); }, ""},
      {"full stop on empty", [](auto& a) { a.push('.'); }, "."},
      {"full stop after loose marks only",
       [](auto& a) { a.push_str(" ( - ! "); a.push('.'); }, "."},
      {"full stop replaces '! '", [](auto& a) { a.push_str("Hi! "); a.push('.'); }, "Hi."},
      {"comma after bracket, space, comma",
       [](auto& a) { a.push_str("(word) ,"); a.push(','); }, "(word,"},
      {"dollar after digit kept", [](auto& a) { a.push_str("5$ "); a.push('.'); }, "5$."},
      {"dollar after letter removed", [](auto& a) { a.push_str("x $"); a.push('.'); }, "x."},
      {"lone dollar removed", [](auto& a) { a.push_str("$"); a.push('.'); }, "."},
      {"closing quote kept", [](auto& a) { a.push_str("\"hi\""); a.push('.'); }, "\"hi\"."},
      {"closing bracket removed", [](auto& a) { a.push_str("(hi)"); a.push('.'); }, "(hi."},
      {"kept marks", [](auto& a) { a.push_str("#%&'+@"); a.push(','); }, "#%&'+@,"},
      {"non-ASCII kept", [](auto& a) { a.push_str("é»"); a.push('.'); }, "é»."},
      {"only , and . clean up",
       [](auto& a) { a.push_str("a "); a.push('!'); a.push('?'); a.push(';'); }, "a !?;"},
      {"whitespace not doubled",
       [](auto& a) { a.push_str("a"); a.push_whitespace(); a.push_whitespace(); }, "a "},
      {"no whitespace at start", [](auto& a) { a.push_whitespace(); }, ""},
      {"whitespace after no-break space",
       [](auto& a) { a.push_str("a\u00A0"); a.push_whitespace(); }, "a\u00A0"},
      {"whitespace after ideographic space",
       [](auto& a) { a.push_str("a\u3000"); a.push_whitespace(); }, "a\u3000"},
      {"pop mixed whitespace",
       [](auto& a) { a.push_str("a \u2009 "); a.pop_whitespace(); }, "a"},
      {"pop on empty", [](auto& a) { a.pop_whitespace(); }, ""},
      {"minus sign of a number kept", [](auto& a) { a.push('-'); a.push('.', U'5'); }, "-."},
      {"minus sign after a word kept",
       [](auto& a) { a.push_str("x -"); a.push(',', U'5'); }, "x -,"},
      {"minus before a plain full stop removed",
       [](auto& a) { a.push_str("x -"); a.push('.', U' '); }, "x."},
      {"other marks before a decimal point removed",
       [](auto& a) { a.push_str("x ("); a.push('.', U'5'); }, "x."},
      {"spoken text cleans up inside",
       [](auto& a) { a.push_str("x"); a.push_spoken("3,5 z"); }, "x 3,5 z "},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the row's name tells the failures apart.
  for (const Case& c : cases) {
    StringAppender a;
    c.ops(a);
    EXPECT_EQ(a.to_string(), c.want) << c.name;
  }
}

// The digit count is checked even where the flag is false: "1234" gives 4 although it is too long
// to lead. In "٣12" the first digit is not ASCII, so it is left out of the count of 2 but still
// blocks the flag. "12 \t 34" is refused because mixed whitespace also separates two digit groups,
// while "- 12" passes since no digits come before the space.
TEST(StringAppender, ThousandsLead) {
  struct Lead {
    const char* text;
    bool flag;
    size_t digits;
  };
  const Lead cases[] = {
      {"", false, 0},       {"word 1", true, 1},  {"a1", false, 1},     {"1 2", false, 1},
      {"05", false, 2},     {"123", true, 3},     {"1234", false, 4},   {"(12", true, 2},
      {"3.14", false, 2},   {"1,5", false, 1},    {"x 0", false, 1},    {" 12", true, 2},
      {"é12", false, 2},    {"- 12", true, 2},    {"٣12", false, 2},    {"12 \t 34", false, 2},
  };
  for (const Lead& c : cases) {
    StringAppender a;
    a.push_str(std::string_view(c.text));
    EXPECT_EQ(a.thousands_lead(), std::make_pair(c.flag, c.digits)) << c.text;
  }
}

// Both conditions must hold: "   " has whitespace but no digit, "5" has a digit but no whitespace,
// and in "5 x" the whitespace is not at the end.
TEST(StringAppender, EndsWithSpacedDigit) {
  const std::pair<const char*, bool> cases[] = {
      {"5 ", true},  {"5\t\t", true}, {"5", false}, {"   ", false},
      {"", false},   {"a ", false},   {"5 x", false},
  };
  for (const auto& [text, want] : cases) {
    StringAppender a;
    a.push_str(std::string_view(text));
    // The quotes make trailing whitespace and the empty text visible in a failure message.
    EXPECT_EQ(a.ends_with_spaced_digit(), want) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vask::preprocess

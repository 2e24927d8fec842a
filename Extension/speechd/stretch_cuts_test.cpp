#include "Extension/speechd/stretch_cuts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorrel::speechd {
namespace {

using Strings = std::vector<std::string>;

// `text` in the stretches stretchCuts makes of it.
Strings stretchesOf(const std::string& text, StretchLimits limits) {
  Strings parts;
  size_t start = 0;
  for (const size_t cut : stretchCuts(text, limits)) {
    EXPECT_GT(cut, start) << text;
    parts.push_back(text.substr(start, cut - start));
    start = cut;
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(StretchCuts, CutWhereAClauseEndsElseWhereAWordEndsElseBetweenCharacters) {
  struct Case {
    const char* what;
    std::string text;
    StretchLimits limits;
    Strings stretches;
  };
  const std::string e = "\xC3\xA9";             // é, two bytes
  const std::string acute = "e\xCC\x81";        // e and a combining acute accent: one character, two code points
  std::string manyAccents;  // six combining acute accents
  for (int i = 0; i < 6; ++i) manyAccents += "\xCC\x81";
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man, joiner, woman
  const Case cases[] = {
      {"fits", "Short enough, as it is.", {30, 30}, {"Short enough, as it is."}},
      {"white space at the end counts for nothing", "one two three   \n", {13, 13}, {"one two three   \n"}},
      {"the last clause end within the limit", "Alpha beta, gamma; delta epsilon zeta", {24, 24},
       {"Alpha beta, gamma;", " delta epsilon zeta"}},
      {"a clause end that leaves less than half the limit is passed over", "Yes, alpha beta gamma delta",
       {20, 20}, {"Yes, alpha beta", " gamma delta"}},
      {"clause ends of every kind, closing quotes after them",
       "He said \"stop,\" then \xE2\x80\x94 later \xE2\x80\x94 went: away", {18, 18},
       {"He said \"stop,\"", " then \xE2\x80\x94 later \xE2\x80\x94", " went: away"}},
      {"punctuation inside a word ends no clause", "Costs 3,000 or 4.5 units each time", {20, 20},
       {"Costs 3,000 or 4.5", " units each time"}},
      {"a no-break space joins words", "alpha beta\xC2\xA0gamma", {14, 14}, {"alpha", " beta\xC2\xA0gamma"}},
      {"the first stretch short, the later ones longer", "one two three four five six seven eight nine",
       {9, 20}, {"one two", " three four five six", " seven eight nine"}},
      {"no spaces at all", "abcdefghijklmnopqrstuvwxy", {10, 10}, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      {"a word longer than the limit after a short one", "a bcdefghijklmnop", {10, 10},
       {"a", " bcdefghijk", "lmnop"}},
      {"white space before a stretch's first word counts for nothing", "alpha" + std::string(30, ' ') + "beta gamma",
       {10, 10}, {"alpha", std::string(30, ' ') + "beta gamma"}},
      {"characters counted, not bytes", e + e + e + e + e + e + e, {3, 3},
       {e + e + e, e + e + e, e}},
      {"a character of two code points at the limit stays whole, its mark weighing seven", "abcd" + acute + "fgh",
       {5, 5}, {"abcd", acute, "fgh"}},
      {"a mark weighs seven characters", "ab" + acute + "cd efgh", {10, 10}, {"ab" + acute, "cd efgh"}},
      {"so does a joined emoji", "ab" + family + "cdef", {3, 3}, {"ab", family, "cde", "f"}},
      {"a character longer than the limit stays whole", "a" + manyAccents + "bc", {4, 4}, {"a" + manyAccents, "bc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stretchesOf(c.text, c.limits), c.stretches) << c.what;
  }
}

// A character weighs what the engine spends on it: the marks the hosts
// speak of it weigh seven characters each and those beyond its bound
// nothing, so that no stretch costs much more than one of letters, and one
// character of any length is one stretch.
TEST(StretchCuts, WeighAMarkAsTheEngineSpendsOnItAndWhatIsNotSpokenAsNothing) {
  std::string marks;  // 20,000 combining acute accents
  for (int i = 0; i < 20000; ++i) marks += "\xCC\x81";
  std::string line;  // letters under 50 marks each
  for (int i = 0; i < 6; ++i) line += "x" + marks.substr(0, 100);
  // The 20,000 marks weigh what the first eleven do: 78 with their letter.
  EXPECT_EQ(stretchCuts("a" + marks + "bc", {80, 100}), std::vector<size_t>{});
  EXPECT_EQ(stretchCuts("a" + marks + "bcd", {80, 100}), std::vector<size_t>{1 + marks.size() + 2});
  // A letter and its marks fill a stretch.
  const std::vector<size_t> cuts = stretchCuts(line, {80, 100});
  ASSERT_EQ(cuts.size(), 5u);
  for (size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(cuts[i], (i + 1) * 101) << i;
  // Beyond a few letters, words of them are cut as before.
  const std::string word = "x" + marks.substr(0, 6);  // a letter and three marks: 22
  EXPECT_EQ(stretchesOf(word + word + " " + word + word + " " + word, {50, 50}),
            (Strings{word + word, " " + word + word, " " + word}));
}

}  // namespace
}  // namespace quorrel::speechd

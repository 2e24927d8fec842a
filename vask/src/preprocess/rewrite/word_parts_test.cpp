/*
 * Checks the spelling of short address parts and the suffix test with inputs on both sides of each
 * rule.
 */
#include "vask/src/preprocess/rewrite/word_parts.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite {
namespace {

TEST(SpellShort, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"uk", "U-K"},   {"Io", "I-O"},   {"42", "4-2"},   {"a-", "A--"},  {"www", "W-W-W"},
      {"WWW", "W-W-W"}, {"Www", "Www"}, {"com", "com"},  {"x", "x"},     {"", ""},
      {"\u00E9", "\u00E9"},  // one character of two bytes, not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(spell_short(c.in), c.out) << c.in;
}

TEST(Suffix, OnlySuffixMarksPass) {
  for (const char* s : {"", ".", "?!\u2026", ",;:"}) EXPECT_EQ(suffix(s), s) << s;
  // One character that is no suffix mark is enough to refuse the whole text, as in ".a".
  for (const char* s : {"a", ".a", ")", ".\"", " "}) EXPECT_EQ(suffix(s), std::nullopt) << s;
}

}  // namespace
}  // namespace vask::preprocess::rewrite

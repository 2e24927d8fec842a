/*
 * Checks the splitting of slash pairs and the speaking of symbols, first with no flags set, so
 * that the result shows the cutting alone, and then with a stub word pass that marks the pieces it
 * was offered.
 */
#include "vask/src/preprocess/spell_symbols.h"

#include <gtest/gtest.h>

namespace vask::preprocess {
namespace {

// "C++/Java" is not split, because "C++" is not all letters; its symbols are spoken instead and
// the slash stays, now after a space.
TEST(SpellSymbols, SlashPairsAndSpokenSymbols) {
  const std::pair<const char*, const char*> cases[] = {
      {"and/or,", "and or,"},
      {"TCP/IP", "TCP IP"},
      {"black/white/grey!?", "black white grey!?"},
      {"Zürich/Genève", "Zürich Genève"},
      {"km/h", "km/h"},
      {"mg/dL", "mg/dL"},
      {"miles/hr", "miles/hr"},
      {"a/b", "a/b"},
      {"24/7", "24/7"},
      {"and/or/", "and/or/"},
      {"/and", "/and"},
      {"x1/y2", "x1/y2"},
      {"A++,", "A plus plus,"},
      {"@home", "at home"},
      {"me@x.org.", "me at x.org."},
      {"C++/Java", "C plus plus /Java"},
      {"+", "plus"},
      {"x+-.5", "x plus -.5"},
      {"plain", "plain"},
      {"", ""},
      {"…", "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(spell_symbols(in, Lang::kEn, 0), want) << in;
  EXPECT_EQ(spell_symbols("a+b", Lang::kDe, 0), "a Plus b");
}

TEST(SpellSymbols, NamesInEveryLanguage) {
  for (Lang l : Lang::all()) {
    const SpecialChars& names = l.special_chars();
    // The expected texts are built from the language's own names, so a changed name needs no edit
    // here.
    std::string plus = "a ", at(names.at);
    plus.append(names.plus).append(" b");
    at.append(" home");
    EXPECT_EQ(spell_symbols("a+b", l, 0), plus) << l.code();
    EXPECT_EQ(spell_symbols("@home", l, 0), at) << l.code();
    EXPECT_EQ(spell_symbols("and/or", l, 0), "and or") << l.code();
  }
}

// The pieces go through the word passes.
TEST(SpellSymbols, PiecesAreRewritten) {
  rewrite::PassTable table = rewrite::engine_passes();
  // The stub goes into a copy of the engine table and answers only for "3", "4" and "IP", so its
  // replies show which pieces were offered.
  table.word[0] = [](std::string_view w, Lang) -> std::optional<std::string> {
    if (w == "3" || w == "4") return std::string("#").append(w);
    if (w == "IP") return "eye pea";
    return std::nullopt;
  };
  EXPECT_EQ(spell_symbols("3+4", Lang::kEn, 0x7F, table), "#3 plus #4");
  EXPECT_EQ(spell_symbols("TCP/IP", Lang::kEn, 0x7F, table), "TCP eye pea");
  // With no flags set the stub has no effect, and the pieces stay as they were cut.
  EXPECT_EQ(spell_symbols("3+4", Lang::kEn, 0, table), "3 plus 4");
  EXPECT_EQ(spell_symbols("3+4", Lang::kIt, 0x7F, table), "3 più 4");
}

}  // namespace
}  // namespace vask::preprocess

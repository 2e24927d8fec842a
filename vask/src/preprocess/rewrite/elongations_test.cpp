/*
 * Runs the elongation pass over a table of English words, then over other languages that must all
 * be refused. Expected values are optionals, so a refusal and a changed word go through the same
 * comparison.
 */
#include "vask/src/preprocess/rewrite/elongations.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::elongations {
namespace {

TEST(Elongations, Table) {
  // The refused rows cover each screen: "AAA" is all capitals, "sooo0" has a digit, "aa" is too
  // short, and "good" has no run of three.
  struct Case {
    const char* word;
    std::optional<std::string> out;
  } cases[] = {
      {"soooo", "so"},
      {"Nooooo!", "No!"},
      {"yaaay", "yay"},
      {"Ohhh,", "Oh,"},
      {"Whyyyy", "Why"},
      {"WWWhat", "What"},
      {"Ohhhmmm", "Ohmmm"},
      {"coooool", "col"},
      {"weeee", "we"},
      {"aaa", "a"},
      {"www", "w"},
      {"soooo?!", "so?!"},
      {"heyyy\u2026", "hey\u2026"},
      {"NOOOO", std::nullopt},
      {"AAA", std::nullopt},
      {"hmmmm", std::nullopt},
      {"brrr", std::nullopt},
      {"Ooo", std::nullopt},
      {"Aaa", std::nullopt},
      {"caf\u00E9\u00E9\u00E9", std::nullopt},
      {"soo", std::nullopt},
      {"good", std::nullopt},
      {"bookkeeper", std::nullopt},
      {"sooo0", std::nullopt},
      {"sooo'", std::nullopt},
      {"I'mmm", std::nullopt},
      {"aa", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(elongations(c.word, Lang::kEn), c.out) << c.word;
}

TEST(Elongations, EnglishOnly) {
  // "soooo" becomes "so" in English, so none here can come only from the language.
  for (Lang lang : {Lang::kFr, Lang::kDe, Lang::kEs, Lang::kPt, Lang::kJa})
    EXPECT_EQ(elongations("soooo", lang), std::nullopt) << lang.code();
}

}  // namespace
}  // namespace vask::preprocess::rewrite::elongations

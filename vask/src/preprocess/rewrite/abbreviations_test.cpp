/*
 * Checks the single-word expansion against a table of words and answers, and the joining of two
 * rank words by its text and its word count. Both functions are called directly, so nothing here
 * depends on how a text is cut into words.
 */
#include "vask/src/preprocess/rewrite/abbreviations.h"

#include <gtest/gtest.h>

#include <vector>

namespace vask::preprocess::rewrite::abbreviations {
namespace {

// Near misses fix the role of the full stop: "Sept." expands and "Sept" does not, "Lt" expands
// with or without it, and "w/o." is refused although "W/o" expands. In "Dept.." the first stop
// belongs to the abbreviation and the second is kept.
TEST(Abbreviations, Table) {
  struct Case {
    const char* word;
    std::optional<std::string> out;
  } cases[] = {
      {"Sept.", "September"},
      {"Sept.,", "September,"},
      {"Dept..", "Department."},
      {"Sept.!", "September!"},
      {"Lt", "Lieutenant"},
      {"Lt.", "Lieutenant"},
      {"Lt,", "Lieutenant,"},
      {"Sgt", "Sergeant"},
      {"Col.", "Colonel"},
      {"w/,", "with,"},
      {"W/o", "Without"},
      {"vs.", "versus"},
      {"Mar.", "March"},
      {"Sun.", "Sunday"},
      {"approx.", "approximately"},
      {"Jan", std::nullopt},
      {"jan.", std::nullopt},
      {"Sept", std::nullopt},
      {"Sept!", std::nullopt},
      {"w/o.", std::nullopt},
      {"Col", std::nullopt},
      {"May.", std::nullopt},
      {"\"Sept.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(abbreviations(c.word, Lang::kEn), c.out) << c.word;
}

TEST(Abbreviations, EnglishOnly) {
  for (Lang lang : {Lang::kFr, Lang::kDe, Lang::kEs, Lang::kPt, Lang::kIt})
    EXPECT_EQ(abbreviations("Sept.", lang), std::nullopt) << lang.code();
}

TEST(Ranks, LtColPair) {
  auto rank = [](std::vector<std::string_view> words, Lang lang = Lang::kEn) {
    return ranks(words, lang);
  };
  auto joined = rank({"Lt", "Col", "Smith"});
  // ASSERT rather than EXPECT, because the next lines dereference the result.
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text, "Lieutenant Colonel");
  EXPECT_EQ(joined->words, 2u);
  joined = rank({"Lt", "Col.,"});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->text, "Lieutenant Colonel.,");
  EXPECT_EQ(joined->words, 2u);

  EXPECT_FALSE(rank({"Lt"}));
  EXPECT_FALSE(rank({}));
  // Marks after the first word break the pair, while marks after the second are carried into the
  // text.
  EXPECT_FALSE(rank({"Lt.", "Col."}));
  EXPECT_FALSE(rank({"Lt,", "Col"}));
  EXPECT_FALSE(rank({"LT", "COL"}));
  EXPECT_FALSE(rank({"Lt", "Colonel"}));
  EXPECT_FALSE(rank({"Lt", "Col"}, Lang::kFr));
}

}  // namespace
}  // namespace vask::preprocess::rewrite::abbreviations

/*
 * Checks clock times in two steps: a table of whole words with the text expected in each language,
 * then the raw split into parts. An expected value of none means that the word is no time in that
 * language, so the same word can pass in one row and be refused in another, as "10.30" is in
 * English and French but "10.30!" is not in German.
 */
#include "vask/src/preprocess/rewrite/times.h"

#include <gtest/gtest.h>

namespace vask::preprocess::rewrite::times {
namespace {

// The refusals come from different steps: "10:5" has too few minute digits, "100:30" has a digit
// where the separator belongs, and "10:30:45" splits but leaves ":45", which is not a suffix.
TEST(Times, Table) {
  struct Case {
    const char* word;
    Lang lang;
    std::optional<std::string> out;
  } cases[] = {
      {"10:30", Lang::kEn, "10-30"},
      {"10:30pm", Lang::kEn, "10-30 PM"},
      {"10:30PM.", Lang::kEn, "10-30 PM."},
      {"09:05", Lang::kEn, "9-05"},
      {"9:05,", Lang::kEn, "9-05,"},
      {"00:15", Lang::kEn, "0-15"},
      {"10:00", Lang::kEn, "10"},
      {"10:00am", Lang::kEn, "10 AM"},
      {"10.30", Lang::kEn, std::nullopt},
      {"10.30am", Lang::kEn, "10-30 AM"},
      {"10:30Pm", Lang::kEn, std::nullopt},
      {"10:30a.m.", Lang::kEn, std::nullopt},
      {"10:30:45", Lang::kEn, std::nullopt},
      {"10:5", Lang::kEn, std::nullopt},
      {"100:30", Lang::kEn, std::nullopt},
      {"99:99", Lang::kEn, "99-99"},
      {"10:3045", Lang::kEn, "10-3045"},
      {"10:30456", Lang::kEn, std::nullopt},
      {"10:30pm)", Lang::kEn, std::nullopt},
      {"10h30", Lang::kEn, std::nullopt},
      {"10:30", Lang::kFr, "10h30"},
      {"9H05", Lang::kFr, "9h05"},
      {"10h30.", Lang::kFr, "10h30."},
      {"10:00", Lang::kFr, "10h00"},
      {"10.30", Lang::kFr, std::nullopt},
      {"10:30", Lang::kDe, "10 Uhr 30"},
      {"10.30!", Lang::kDe, "10 Uhr 30!"},
      {"08:00", Lang::kDe, "8 Uhr"},
      {"10:30pm", Lang::kDe, std::nullopt},
      {"10:30", Lang::kEs, std::nullopt},
      {"10:30", Lang::kPt, std::nullopt},
      {"", Lang::kEn, std::nullopt},
      {":30", Lang::kEn, std::nullopt},
      {"10:", Lang::kEn, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(times(c.word, c.lang), c.out) << c.word << " in " << c.lang.code();
}

TEST(Times, ParseParts) {
  // The minutes stop after four digits, and unlike times, parse accepts the leftover "xyz".
  const auto t = parse("07h3045xyz", "h");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hours, "7");
  EXPECT_EQ(t->separator, 'h');
  EXPECT_EQ(t->minutes, "3045");
  EXPECT_EQ(t->rest, "xyz");
  const auto one = parse("5:00", ":");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->hours, "5");
  EXPECT_EQ(one->rest, "");
  EXPECT_FALSE(parse("5:00", "."));
}

}  // namespace
}  // namespace vask::preprocess::rewrite::times

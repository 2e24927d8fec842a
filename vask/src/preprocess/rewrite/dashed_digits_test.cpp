/*
 * Checks the word pass, then the two date tests it relies on, then the pass inside whole
 * sentences. The date rules get tables of their own because a wrong answer there changes which
 * words the pass leaves alone. The last test also switches the pass off by its flag.
 */
#include "vask/src/preprocess/rewrite/dashed_digits.h"

#include <gtest/gtest.h>

#include <vector>

#include "vask/src/preprocess/normalize.h"

namespace vask::preprocess::rewrite::dashed_digits {
namespace {

// A missing answer becomes "-", which no accepted word in the table can produce.
std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

TEST(DashedDigits, Words) {
  struct Case {
    const char* in;
    Lang lang;
    const char* want;  // "-" for no answer
  };
  // The dates turn on whether two numbers can be day and month: "2024-13-01" is refused as day 13
  // of month 1, while "2024-13-13" has no possible month and is read out. An underscore rules out
  // a date, so "2024_01_15" is spoken. Leading zeros are kept in short groups, as in "007".
  const Case cases[] = {
      {"555-123-4567", Lang::kEn, "555 123 4 5 6 7"},
      {"555-123-4567.", Lang::kEn, "555 123 4 5 6 7."},
      {"1-800-555-0199", Lang::kEn, "1 800 555 0 1 9 9"},
      {"007-12-34", Lang::kEn, "007 12 34"},
      {"123_456_789", Lang::kEn, "123 underscore 456 underscore 789"},
      {"12_34-5678", Lang::kDe, "12 Unterstrich 34 5 6 7 8"},
      {"1_2_3", Lang::kEs, "1 guion bajo 2 guion bajo 3"},
      {"1_2_3", Lang::kFr, "1 underscore 2 underscore 3"},
      {"1_2_3?!", Lang::kPt, "1 underscore 2 underscore 3?!"},
      {"2024-13-13", Lang::kEn, "2 0 2 4 13 13"},
      {"99-99-9999", Lang::kEn, "99 99 9 9 9 9"},
      {"00-00-0000", Lang::kEn, "00 00 0 0 0 0"},
      {"2024_01_15", Lang::kEn, "2 0 2 4 underscore 01 underscore 15"},
      {"2024-01-15-7", Lang::kEn, "2 0 2 4 01 15 7"},  // four pieces: never a date
      {"12-05-123", Lang::kEn, "12 05 123"},           // a year of three digits
      // Dates are left for later passes.
      {"2024-01-15", Lang::kEn, "-"},
      {"2024-15-01", Lang::kEn, "-"},
      {"15-01-2024", Lang::kEn, "-"},
      {"01-15-24", Lang::kEn, "-"},
      {"2024-13-01", Lang::kEn, "-"},
      {"2024-01-15.", Lang::kDe, "-"},
      // Not dashed digit groups.
      {"12-34", Lang::kEn, "-"},
      {"12--34-56", Lang::kEn, "-"},
      {"-12-34", Lang::kEn, "-"},
      {"12-34-", Lang::kEn, "-"},
      {"12-34-5a", Lang::kEn, "-"},
      {"A1-2-3", Lang::kEn, "-"},
      {"---", Lang::kEn, "-"},
      {"1 2-3-4", Lang::kEn, "-"},
      {"", Lang::kEn, "-"},
      {"...", Lang::kEn, "-"},
      {"1-2-3", Lang::kIt, "-"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(dashed_digits(c.in, c.lang)), c.want) << c.in << " / " << c.lang.code();
}

TEST(DashedDigits, DayMonth) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // "13" and "13" fail because neither can be a month. "001" and "+12" fail on length alone,
  // before their value matters, and "+" fails because no digit follows it.
  const Case cases[] = {
      {"31", "12", true},  {"1", "1", true},    {"12", "31", true},  {"13", "1", true},
      {"+5", "6", true},   {"01", "15", true},  {"13", "13", false}, {"0", "5", false},
      {"5", "0", false},   {"32", "1", false},  {"1", "32", false},  {"2024", "1", false},
      {"1", "001", false}, {"+", "1", false},   {"", "1", false},    {"1a", "1", false},
      {"-1", "1", false},  {"+12", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(day_month(c.a, c.b), c.want) << c.a << " " << c.b;
}

// The pieces are built by hand, so the date rule is tested without the splitting. A separator of 0
// marks the last piece.
TEST(DashedDigits, LooksLikeDate) {
  const std::vector<Piece> ymd{{"2024", '-'}, {"01", '-'}, {"15", 0}};
  const std::vector<Piece> dmy{{"15", '-'}, {"01", '-'}, {"2024", 0}};
  // A last piece of three digits is no year, although its day and month are valid.
  const std::vector<Piece> dm3{{"15", '-'}, {"01", '-'}, {"202", 0}};
  // One underscore is enough to refuse a date that would pass with dashes.
  const std::vector<Piece> underscored{{"2024", '_'}, {"01", '-'}, {"15", 0}};
  const std::vector<Piece> two{{"01", '-'}, {"15", 0}};
  EXPECT_TRUE(looks_like_date(ymd));
  EXPECT_TRUE(looks_like_date(dmy));
  EXPECT_FALSE(looks_like_date(dm3));
  EXPECT_FALSE(looks_like_date(underscored));
  EXPECT_FALSE(looks_like_date(two));
}

TEST(DashedDigits, ThroughNormalizeText) {
  EXPECT_EQ(normalize_text("Call 1-800-555-0199 today.", Lang::kEn, kDefaultRewrites),
            "Call 1 800 555 0 1 9 9 today.");
  EXPECT_EQ(normalize_text("Ref 12_34-5678", Lang::kDe, kDefaultRewrites),
            "Ref 12 Unterstrich 34 5 6 7 8");
  // The date keeps its form through the whole normalization, with its full stop.
  EXPECT_EQ(normalize_text("Due 2024-01-15.", Lang::kEn, kDefaultRewrites), "Due 2024-01-15.");
  // The same number as in the first check stays unchanged once the flag is cleared, which shows
  // that this pass made the change.
  EXPECT_EQ(normalize_text("Call 1-800-555-0199", Lang::kEn, kDefaultRewrites & ~kDashedDigits),
            "Call 1-800-555-0199");
}

}  // namespace
}  // namespace vask::preprocess::rewrite::dashed_digits
